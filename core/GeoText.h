#pragma once

// The line format shared by the geo data files: a header line naming the
// format, then "CATEGORY VALUE" lines, comments ("#") and blank lines. The
// community's protocol-buffer files are read too; their first byte tells
// them apart.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::core {

class GeoText {
public:
    // Calls `entry` with each category and value. Throws std::runtime_error
    // for a wrong header, a malformed line, or what `entry` throws, naming
    // the line.
    static void read(
        const std::string& text, std::string_view header,
        const std::function<void(std::string_view category, std::string_view value)>& entry);

    // Whether `data` is a protocol-buffer list (GeoIPList, GeoSiteList): its
    // first byte is the key of field 1 with a length, which no text file
    // begins with.
    static bool isProtobuf(const std::string& data) { return !data.empty() && data[0] == '\x0a'; }

    // Reads such a list: entries (field 1), each a country code (1) and its
    // items (2), messages of their own. Calls `entry` with the code in lower
    // case once an entry is read whole; an error, `entry`'s included, names
    // the entry.
    static void readList(
        const std::string& data,
        const std::function<void(const std::string& code,
                                 const std::vector<std::string_view>& items)>& entry);

    // ASCII upper case to lower case, as categories are compared.
    static std::string lowered(std::string_view text);
};

}  // namespace kestrix::core
