#pragma once

// A set of keywords to find anywhere in a host name, built once: one
// automaton over the keywords' bytes (a trie whose every node also knows the
// longest proper suffix of its text that is a node too), so a name is read
// once from its start to its end however many keywords there are, and each
// byte costs a step down the trie and, amortized, at most one step back.
//
// The nodes lie in one array in breadth-first order, a node's children
// next to one another and sorted by byte; the root's children have a table
// of their own, as most bytes of a name that matches nothing start over at
// the root. Memory is linear in the keywords' bytes: a few bytes a node.
// Bytes are compared as they are: callers give both sides in the same case.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kestrix::core {

class KeywordSet {
public:
    KeywordSet() = default;
    // A keyword given more than once is held once. An empty keyword is in
    // every name. The keywords are not kept: the set holds no views.
    explicit KeywordSet(const std::vector<std::string_view>& keywords);

    // Whether any keyword occurs in `name`, as a run of its bytes anywhere.
    bool foundIn(std::string_view name) const;
    std::size_t size() const { return size_; }

private:
    struct Node {
        std::uint32_t firstChild;  // its children: firstChild up to the next node's
        std::uint32_t fallback;    // the longest proper suffix of its text that is a node
        unsigned char byte;        // the byte on the edge from its parent
        bool ends;                 // a keyword ends here or at a node it falls back to
    };

    std::uint32_t child(std::uint32_t node, unsigned char byte) const;

    // Every node and then one more, whose firstChild ends the last node's
    // children. Empty when there are no keywords.
    std::vector<Node> nodes_;
    // The root's child for each byte, 0 for none; empty with nodes_.
    std::vector<std::uint32_t> rootChild_;
    std::size_t size_ = 0;
};

}  // namespace kestrix::core
