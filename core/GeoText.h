#pragma once

// The line format shared by the geo data files: a header line naming the
// format, then "CATEGORY VALUE" lines, comments ("#") and blank lines.

#include <functional>
#include <string>
#include <string_view>

namespace kestrix::core {

class GeoText {
public:
    // Calls `entry` with each category and value. Throws std::runtime_error
    // for a wrong header, a malformed line, or what `entry` throws, naming
    // the line.
    static void read(
        const std::string& text, std::string_view header,
        const std::function<void(const std::string& category, const std::string& value)>& entry);
};

}  // namespace kestrix::core
