#pragma once

// A set of host names for look-ups, built once: open addressing with linear
// probing in one table, sized for the names it is built from and at most half
// full, so a name that is not there (the usual case) ends at a free slot
// within a probe or two. It holds views: the names must outlive the set.

#include <cstddef>
#include <string_view>
#include <vector>

namespace kestrix::core {

class NameSet {
public:
    NameSet() = default;
    // A name given more than once is held once; empty names are left out.
    explicit NameSet(const std::vector<std::string_view>& names);

    bool contains(std::string_view name) const;
    std::size_t size() const { return size_; }

private:
    std::vector<std::string_view> slots_;  // an empty view is a free slot
    std::size_t size_ = 0;
};

}  // namespace kestrix::core
