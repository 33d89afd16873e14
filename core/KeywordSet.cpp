#include "core/KeywordSet.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace kestrix::core {

KeywordSet::KeywordSet(const std::vector<std::string_view>& keywords) {
    if (keywords.empty()) {
        return;
    }
    // Sorted, the keywords below a node (those that begin with its text) are
    // one run, and those below each of its children a run within it, in the
    // order of the children's bytes: char_traits<char> compares as unsigned.
    std::vector<std::string_view> sorted(keywords);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    size_ = sorted.size();

    // A node for each distinct prefix, the empty one (the root) too: in
    // sorted order, those of a keyword that the one before it lacks are the
    // bytes past the two keywords' common start.
    std::size_t count = 1;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const std::string_view before = i == 0 ? std::string_view() : sorted[i - 1];
        const std::string_view keyword = sorted[i];
        const std::size_t shorter = std::min(before.size(), keyword.size());
        count += keyword.size() -
                 (std::mismatch(keyword.begin(), keyword.begin() + shorter, before.begin()).first -
                  keyword.begin());
    }
    if (count >= std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("the keywords of a category are too long to index");
    }

    // The trie, breadth first: a node's children are given the next numbers
    // as it is reached, so they lie together and in the order of their bytes.
    struct Run {
        std::uint32_t first, end;  // in `sorted`
        std::uint32_t depth;       // the node's text is that many bytes of each
    };
    std::vector<Run> runs;
    runs.reserve(count);
    runs.push_back({0, static_cast<std::uint32_t>(sorted.size()), 0});
    nodes_.reserve(count + 1);
    nodes_.push_back({0, 0, 0, false});
    for (std::uint32_t node = 0; node < runs.size(); ++node) {
        auto [at, end, depth] = runs[node];
        nodes_[node].firstChild = static_cast<std::uint32_t>(runs.size());
        // The keyword that is the node's text itself sorts first of its run.
        if (sorted[at].size() == depth) {
            nodes_[node].ends = true;
            ++at;
        }
        while (at < end) {
            const char byte = sorted[at][depth];
            std::uint32_t next = at + 1;
            while (next < end && sorted[next][depth] == byte) {
                ++next;
            }
            runs.push_back({at, next, depth + 1});
            nodes_.push_back({0, 0, static_cast<unsigned char>(byte), false});
            at = next;
        }
    }
    nodes_.push_back({static_cast<std::uint32_t>(count), 0, 0, false});

    rootChild_.assign(256, 0);
    for (std::uint32_t c = nodes_[0].firstChild; c < nodes_[1].firstChild; ++c) {
        rootChild_[nodes_[c].byte] = c;
    }
    // Breadth first, a node's fallback is shallower than it, so it is set
    // (and whether a keyword ends there is known) before the node's children
    // need it.
    for (std::uint32_t node = 0; node < count; ++node) {
        for (std::uint32_t c = nodes_[node].firstChild; c < nodes_[node + 1].firstChild; ++c) {
            std::uint32_t fallback = 0;
            if (node != 0) {
                for (std::uint32_t from = nodes_[node].fallback;; from = nodes_[from].fallback) {
                    if (const std::uint32_t found = child(from, nodes_[c].byte)) {
                        fallback = found;
                        break;
                    }
                    if (from == 0) {
                        break;
                    }
                }
            }
            nodes_[c].fallback = fallback;
            nodes_[c].ends = nodes_[c].ends || nodes_[fallback].ends;
        }
    }
}

std::uint32_t KeywordSet::child(std::uint32_t node, unsigned char byte) const {
    if (node == 0) {
        return rootChild_[byte];
    }
    const Node* first = nodes_.data() + nodes_[node].firstChild;
    const Node* end = nodes_.data() + nodes_[node + 1].firstChild;
    for (const Node* c = first; c != end && c->byte <= byte; ++c) {
        if (c->byte == byte) {
            return static_cast<std::uint32_t>(c - nodes_.data());
        }
    }
    return 0;
}

bool KeywordSet::foundIn(std::string_view name) const {
    if (nodes_.empty()) {
        return false;
    }
    if (nodes_[0].ends) {
        return true;
    }
    std::uint32_t node = 0;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // Back along the fallbacks until a node goes on with this byte; the
        // root goes on with every byte, to itself when no keyword starts so.
        for (;;) {
            if (node == 0) {
                node = rootChild_[byte];
                break;
            }
            if (const std::uint32_t next = child(node, byte)) {
                node = next;
                break;
            }
            node = nodes_[node].fallback;
        }
        if (nodes_[node].ends) {
            return true;
        }
    }
    return false;
}

}  // namespace kestrix::core
