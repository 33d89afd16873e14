#pragma once

// The geosite data file: named categories of host-name rules. Text, UTF-8,
// one entry a line (LF or CR LF):
//
//   kestrix-geosite 1              the first line, naming the format
//   # comment                      comments and blank lines are skipped
//   cn suffix:cn                   the name and every name below it
//   category-ads full:ads.test     exactly this name
//   category-ads keyword:adserver  every name holding this text
//
// Names are compared without regard to ASCII case and without a final dot.

#include <map>
#include <string>
#include <vector>

namespace kestrix::core {

class GeoSite {
public:
    struct Rule {
        enum class Kind { Suffix, Full, Keyword } kind;
        std::string value;  // lower case
    };
    using Category = std::vector<Rule>;

    // Throws std::runtime_error naming the line that is wrong.
    static GeoSite parse(const std::string& text);

    const Category* category(const std::string& name) const;

    // `host` as normalize() gives it.
    static bool matches(const Category& category, const std::string& host);
    // Lower case, without a final dot.
    static std::string normalize(std::string host);

private:
    std::map<std::string, Category> categories_;
};

}  // namespace kestrix::core
