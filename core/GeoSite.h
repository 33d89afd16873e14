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
//
// The community's geosite.dat (a GeoSiteList of protocol buffers) is read
// as well: Plain domains are keywords, Domain ones suffixes, Full ones full
// names; a domain with attributes counts in CATEGORY@ATTRIBUTE too. Regular
// expressions are not matched (an engine that backtracks could be made to
// take forever): they are counted, and the core logs how many it left out.
// Category names are compared without regard to ASCII case.

#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kestrix::core {

class GeoSite {
public:
    struct Rule {
        enum class Kind { Suffix, Full, Keyword } kind;
        std::string value;  // lower case
    };

    // A category's rules, kept for lookups: a decision costs one hash lookup
    // for the whole name and one for each name above it, then a scan of the
    // keywords, which are few.
    class Category {
    public:
        void add(Rule rule);
        // `host` as normalize() gives it.
        bool matches(std::string_view host) const;
        std::size_t size() const { return full_.size() + suffix_.size() + keyword_.size(); }

    private:
        struct Hash {
            using is_transparent = void;
            std::size_t operator()(std::string_view text) const {
                return std::hash<std::string_view>()(text);
            }
        };
        using Names = std::unordered_set<std::string, Hash, std::equal_to<>>;
        Names full_;
        Names suffix_;
        std::vector<std::string> keyword_;
    };

    // Throws std::runtime_error naming the line that is wrong.
    static GeoSite parse(const std::string& text);

    const Category* category(const std::string& name) const;

    // The regular expressions of a geosite.dat that were left out.
    std::size_t skippedRegexes() const { return regexes_; }

    // `host` as normalize() gives it.
    static bool matches(const Category& category, const std::string& host) {
        return category.matches(host);
    }
    // Lower case, without a final dot.
    static std::string normalize(std::string host);

private:
    std::map<std::string, Category> categories_;
    std::size_t regexes_ = 0;
};

}  // namespace kestrix::core
