#pragma once

// Our text geo files (core/GeoIp.h, core/GeoSite.h) as the community's
// protocol-buffer lists, so that another router can run on the same data:
// a GeoIPList of codes with CIDRs (4 bytes for IPv4, 16 for IPv6) and a
// GeoSiteList of codes with domains (suffix: Domain, full: Full, keyword:
// Plain, regexp: Regex; each @ATTRIBUTE after a rule an attribute of it). A category becomes one entry under its name in upper case, as the
// community writes its codes, in the order the file first names it.
//
// The text is read here on its own rather than through the core's reader,
// so that a fault of that reader shows as a difference between the two.

#include <string>
#include <string_view>
#include <vector>

namespace kestrix::test {

struct GeoLine {
    std::string category;
    std::string value;
};

// The "CATEGORY VALUE" lines of a text geo file whose first line is
// `header`, comments and blank lines left out. Throws std::runtime_error
// naming the line that is wrong.
std::vector<GeoLine> geoTextLines(const std::string& text, std::string_view header);

struct GeoDatFile {
    std::string bytes;
    std::vector<std::string> categories;  // as the text names them
};

// Throw std::runtime_error for a value that is not a network, or a rule
// that is not suffix:, full:, keyword: or regexp:.
GeoDatFile geoipDat(const std::vector<GeoLine>& lines);
GeoDatFile geositeDat(const std::vector<GeoLine>& lines);

}  // namespace kestrix::test
