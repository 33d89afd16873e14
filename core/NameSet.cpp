/*
 * Builds a hash table of names once and answers look-ups from it. The constructor and contains()
 * must probe alike, from the masked hash forward with wrap-around, or a stored name would be
 * missed.
 */
#include "core/NameSet.h"

#include <bit>
#include <functional>

namespace kestrix::core {

NameSet::NameSet(const std::vector<std::string_view>& names) {
    if (names.empty()) {
        return;
    }
    // Three names give bit_ceil(6) = 8 slots and a mask of 7; masking works as a modulo only
    // because the size is a power of two.
    slots_.resize(std::bit_ceil(2 * names.size()));
    const std::size_t mask = slots_.size() - 1;
    for (const std::string_view name : names) {
        if (name.empty()) {
            continue;
        }
        for (std::size_t at = std::hash<std::string_view>()(name) & mask;; at = (at + 1) & mask) {
            if (slots_[at].empty()) {
                slots_[at] = name;
                ++size_;
                break;
            }
            if (slots_[at] == name) {
                break;
            }
        }
    }
}

bool NameSet::contains(std::string_view name) const {
    if (slots_.empty()) {
        return false;
    }
    // The table is at most half full, so the probe meets a free slot.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = std::hash<std::string_view>()(name) & mask;; at = (at + 1) & mask) {
        if (slots_[at].empty()) {
            return false;
        }
        if (slots_[at] == name) {
            return true;
        }
    }
}

}  // namespace kestrix::core
