#pragma once

// The geosite data file: named categories of host-name rules. Text, UTF-8,
// one entry a line (LF or CR LF):
//
//   kestrix-geosite 1              the first line, naming the format
//   # comment                      comments and blank lines are skipped
//   cn suffix:cn                   the name and every name below it
//   category-ads full:ads.test     exactly this name
//   category-ads keyword:adserver  every name holding this text
//   category-ads regexp:^ad[0-9]+\.  every name in which the expression
//                                  finds a match (RE2's syntax)
//   cn suffix:baidu.com @ads       a rule with attributes: it counts in
//                                  cn@ads too
//
// Names are compared without regard to ASCII case and without a final dot;
// so are regular expressions, which see the name in lower case.
//
// The community's geosite.dat (a GeoSiteList of protocol buffers) is read
// as well: Plain domains are keywords, Regex ones regular expressions,
// Domain ones suffixes, Full ones full names; a domain with attributes
// counts in CATEGORY@ATTRIBUTE too. Category names are compared without
// regard to ASCII case.
//
// The regular expressions are RE2's, which never backtrack: a match costs
// time in proportion to the name, whatever the pattern. All of a
// category's expressions are one set, tried in one pass over the name.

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
    enum class Kind { Suffix, Full, Keyword, Regexp };

    // A category's rules, kept for lookups: a decision costs one hash lookup
    // for the whole name and one for each name above it, then one pass over
    // the name for all the keywords together.
    class Category {
    public:
        // `name` as normalize() gives it; the category holds the view, so
        // the name must outlive it. A regular expression is copied; one
        // that RE2 cannot read throws std::runtime_error.
        void add(Kind kind, std::string_view name);
        // Builds the look-up tables from what add() gave; called once all is
        // added. Throws std::runtime_error if the regular expressions do not
        // fit the memory they are given.
        void seal();
        // `host` as normalize() gives it.
        bool matches(std::string_view host) const;
        std::size_t size() const {
            return full_.size() + suffix_.size() + keyword_.size() + regexps_;
        }

    private:
        class Regexps;

        std::vector<std::string_view> addedFull_, addedSuffix_, addedKeyword_;  // until seal()
        NameSet full_;
        NameSet suffix_;
        KeywordSet keyword_;
        // Shared by copies; null without regular expressions.
        std::shared_ptr<Regexps> regexp_;
        std::size_t regexps_ = 0;
    };

    // Throws std::runtime_error naming the line that is wrong.
    static GeoSite parse(const std::string& text);

    const Category* category(const std::string& name) const;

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
};

}  // namespace kestrix::core
