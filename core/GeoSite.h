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
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/KeywordSet.h"
#include "core/NameSet.h"

namespace kestrix::core {

class GeoSite {
public:
    enum class Kind { Suffix, Full, Keyword };

    // A category's rules, kept for lookups: a decision costs one hash lookup
    // for the whole name and one for each name above it, then one pass over
    // the name for all the keywords together.
    class Category {
    public:
        // `name` as normalize() gives it; the category holds the view, so
        // the name must outlive it.
        void add(Kind kind, std::string_view name);
        // Builds the look-up tables from what add() gave; called once all is
        // added.
        void seal();
        // `host` as normalize() gives it.
        bool matches(std::string_view host) const;
        std::size_t size() const { return full_.size() + suffix_.size() + keyword_.size(); }

    private:
        std::vector<std::string_view> addedFull_, addedSuffix_, addedKeyword_;  // until seal()
        NameSet full_;
        NameSet suffix_;
        KeywordSet keyword_;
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
    // Every rule's name in lower case, one after another in one block that
    // never moves: the categories hold views into it, and copies of this
    // object share it.
    std::shared_ptr<const std::vector<char>> names_;
    std::map<std::string, Category> categories_;
    std::size_t regexes_ = 0;
};

}  // namespace kestrix::core
