#include "core/GeoSite.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <re2/filtered_re2.h>
#include <re2/re2.h>
#include <re2/set.h>

#include "core/GeoText.h"
#include "core/ProtoWire.h"

namespace kestrix::core {
namespace {

char lowerCase(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Without a final dot, as normalize() leaves a name.
std::string_view withoutFinalDot(std::string_view name) {
    return !name.empty() && name.back() == '.' ? name.substr(0, name.size() - 1) : name;
}

// The names of the rules as they are read: each is copied once, in lower
// case, into one block reserved up front for the whole file's text. Every
// name is the copy of bytes of its own in that text and no longer, so the
// block never grows and the views kept() gives stay valid.
class NameBlock {
public:
    explicit NameBlock(std::size_t textSize) : names_(std::make_shared<std::vector<char>>()) {
        names_->reserve(textSize);
    }

    // `name` in lower case and without a final dot.
    std::string_view kept(std::string_view name) {
        name = withoutFinalDot(name);
        if (name.size() > names_->capacity() - names_->size()) {
            throw std::logic_error("a geosite name past the text it is read from");
        }
        const std::size_t at = names_->size();
        names_->insert(names_->end(), name.begin(), name.end());
        std::transform(names_->begin() + at, names_->end(), names_->begin() + at, lowerCase);
        return {names_->data() + at, name.size()};
    }

    std::shared_ptr<const std::vector<char>> release() { return std::move(names_); }

private:
    std::shared_ptr<std::vector<char>> names_;
};

struct TextRule {
    GeoSite::Kind kind;
    std::string_view name;  // as in the file: not yet normalized
    std::vector<std::string_view> attributes;
};

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// "KIND:NAME", then blanks and "@ATTRIBUTE"s.
TextRule parseRule(std::string_view value) {
    constexpr const char* expected =
        "expected suffix:NAME, full:NAME, keyword:TEXT or regexp:EXPRESSION, then @ATTRIBUTEs";
    const auto blank = static_cast<std::size_t>(
        std::find_if(value.begin(), value.end(), isBlank) - value.begin());
    std::string_view rule = value.substr(0, blank);
    TextRule read{};
    for (std::string_view rest = value.substr(blank);;) {
        const auto start = static_cast<std::size_t>(
            std::find_if_not(rest.begin(), rest.end(), isBlank) - rest.begin());
        rest = rest.substr(start);
        if (rest.empty()) {
            break;
        }
        const auto end = static_cast<std::size_t>(
            std::find_if(rest.begin(), rest.end(), isBlank) - rest.begin());
        const std::string_view attribute = rest.substr(0, end);
        if (attribute.size() < 2 || attribute.front() != '@') {
            throw std::runtime_error(expected);
        }
        read.attributes.push_back(attribute.substr(1));
        rest = rest.substr(end);
    }
    const auto colon = rule.find(':');
    const std::string_view kind = rule.substr(0, colon);
    read.name = colon == std::string_view::npos ? std::string_view() : rule.substr(colon + 1);
    if (withoutFinalDot(read.name).empty()) {
        throw std::runtime_error(expected);
    }
    if (kind == "suffix") {
        read.kind = GeoSite::Kind::Suffix;
    } else if (kind == "full") {
        read.kind = GeoSite::Kind::Full;
    } else if (kind == "keyword") {
        read.kind = GeoSite::Kind::Keyword;
    } else if (kind == "regexp") {
        read.kind = GeoSite::Kind::Regexp;
    } else {
        throw std::runtime_error(expected);
    }
    return read;
}

// One Domain message: its type (1), value (2) and attributes (3), each with
// a key (1). The value is as in the file: not yet normalized.
struct DatDomain {
    std::uint64_t type = 0;
    std::string_view value;
    std::vector<std::string> attributes;
};

DatDomain readDomain(std::string_view message) {
    ProtoWire domain(message);
    DatDomain read;
    while (!domain.done()) {
        std::uint32_t field = 0;
        ProtoWire::Type type{};
        domain.next(field, type);
        if (field == 1 && type == ProtoWire::Varint) {
            read.type = domain.varint();
        } else if (field == 2 && type == ProtoWire::Bytes) {
            read.value = domain.bytes();
        } else if (field == 3 && type == ProtoWire::Bytes) {
            ProtoWire attribute(domain.bytes());
            while (!attribute.done()) {
                attribute.next(field, type);
                if (field == 1 && type == ProtoWire::Bytes) {
                    read.attributes.push_back(GeoText::lowered(attribute.bytes()));
                } else {
                    attribute.skip(type);
                }
            }
        } else {
            domain.skip(type);
        }
    }
    if (read.type > 3) {
        throw std::runtime_error("domain type " + std::to_string(read.type) + " is unknown");
    }
    if (withoutFinalDot(read.value).empty()) {
        throw std::runtime_error("a domain without a value");
    }
    return read;
}

}  // namespace

GeoSite GeoSite::parse(const std::string& text) {
    GeoSite geo;
    NameBlock names(text.size());
    if (GeoText::isProtobuf(text)) {
        // A GeoSiteList: country codes with their domains. Each domain
        // counts in its category and in CATEGORY@ATTRIBUTE for each of its
        // attributes. Plain: a keyword; Regex: a regular expression;
        // Domain: the name and every name below it; Full.
        constexpr Kind kinds[] = {Kind::Keyword, Kind::Regexp, Kind::Suffix, Kind::Full};
        GeoText::readList(
            text, [&](const std::string& code, const std::vector<std::string_view>& domains) {
                // Made with its first domain: a code without any is no
                // category, as in the text form.
                Category* category = nullptr;
                for (const std::string_view message : domains) {
                    const DatDomain domain = readDomain(message);
                    const Kind kind = kinds[domain.type];
                    const std::string_view name =
                        kind == Kind::Regexp ? domain.value : names.kept(domain.value);
                    for (const std::string& attribute : domain.attributes) {
                        geo.categories_[code + "@" + attribute].add(kind, name);
                    }
                    if (!category) {
                        category = &geo.categories_[code];
                    }
                    category->add(kind, name);
                }
            });
    } else {
        // Lines of one category come together: the last one is looked up once.
        std::string lastName;
        Category* last = nullptr;
        GeoText::read(text, "kestrix-geosite 1",
                      [&](std::string_view category, std::string_view value) {
                          if (!last || category != lastName) {
                              lastName = category;
                              last = &geo.categories_[lastName];
                          }
                          const TextRule rule = parseRule(value);
                          const std::string_view name =
                              rule.kind == Kind::Regexp ? rule.name : names.kept(rule.name);
                          for (const std::string_view attribute : rule.attributes) {
                              geo.categories_[lastName + "@" + GeoText::lowered(attribute)].add(
                                  rule.kind, name);
                          }
                          last->add(rule.kind, name);
                      });
    }
    for (auto& [name, category] : geo.categories_) {
        category.seal();
    }
    geo.names_ = names.release();
    return geo;
}

const GeoSite::Category* GeoSite::category(const std::string& name) const {
    const auto it = categories_.find(GeoText::lowered(name));
    return it == categories_.end() ? nullptr : &it->second;
}

std::string GeoSite::normalize(std::string host) {
    std::transform(host.begin(), host.end(), host.begin(), lowerCase);
    if (!host.empty() && host.back() == '.') {
        host.pop_back();
    }
    return host;
}

// A category's regular expressions as one RE2 set, matched in one pass
// over the name. Most of the community's expressions hold a literal text
// that every name they match holds too ("awsdns-cn-", "ooklaserver.net"):
// where each of the set's does, a name that holds none of those texts (one
// pass of a keyword automaton) is not given to the set, which is most names
// and most of the set's cost. Copies of a category share this: RE2's
// matching is safe from many threads at once.
class GeoSite::Category::Regexps {
public:
    Regexps() : set_(options(), RE2::UNANCHORED) {}

    void add(std::string_view pattern) {
        std::string error;
        const re2::StringPiece piece(pattern.data(), pattern.size());
        if (set_.Add(piece, &error) < 0) {
            throw std::runtime_error("regexp:" + std::string(pattern) +
                                     " is not an expression RE2 reads: " + error);
        }
        patterns_.emplace_back(pattern);
    }

    void compile() {
        if (!set_.Compile()) {
            throw std::runtime_error("the regular expressions of a category do not fit in memory");
        }
        // The texts that RE2's filter finds each expression needs, of five
        // bytes or more: shorter ones (".com") are in nearly every name and
        // would let it through. An expression without one passes the
        // filter with no text found, and then every name goes to the set.
        re2::FilteredRE2 filter(kShortestText);
        for (const std::string& pattern : patterns_) {
            int id = 0;
            filter.Add(pattern, options(), &id);
        }
        std::vector<std::string> texts;
        filter.Compile(&texts);
        std::vector<int> unfiltered;
        filter.AllPotentials({}, &unfiltered);
        if (unfiltered.empty() && !texts.empty()) {
            texts_ = std::vector<std::string>(texts.begin(), texts.end());
            filtered_ = KeywordSet(std::vector<std::string_view>(texts_.begin(), texts_.end()));
            texts_ = {};
            filtering_ = true;
        }
        patterns_ = {};
    }

    bool foundIn(std::string_view host) const {
        if (filtering_ && !filtered_.foundIn(host)) {
            return false;
        }
        // Where the set's automaton runs out of memory on one name (its
        // states are dropped and made anew as it goes, so only a pattern
        // set far past the community's gets there), the name counts as not
        // matched.
        return set_.Match(re2::StringPiece(host.data(), host.size()), nullptr);
    }

private:
    static RE2::Options options() {
        RE2::Options options;
        options.set_case_sensitive(false);
        options.set_log_errors(false);
        // The automaton's states are made as names need them, up to this.
        options.set_max_mem(kMaxMemory);
        return options;
    }

    static constexpr std::int64_t kMaxMemory = 32 << 20;
    static constexpr int kShortestText = 5;

    RE2::Set set_;
    std::vector<std::string> patterns_;  // until compile()
    std::vector<std::string> texts_;
    KeywordSet filtered_;
    bool filtering_ = false;
};

void GeoSite::Category::add(Kind kind, std::string_view name) {
    switch (kind) {
        case Kind::Full:
            addedFull_.push_back(name);
            break;
        case Kind::Suffix:
            addedSuffix_.push_back(name);
            break;
        case Kind::Keyword:
            addedKeyword_.push_back(name);
            break;
        case Kind::Regexp:
            if (!regexp_) {
                regexp_ = std::make_shared<Regexps>();
            }
            regexp_->add(name);
            ++regexps_;
            break;
    }
}

void GeoSite::Category::seal() {
    full_ = NameSet(addedFull_);
    suffix_ = NameSet(addedSuffix_);
    keyword_ = KeywordSet(addedKeyword_);
    if (regexp_) {
        regexp_->compile();
    }
    addedFull_ = {};
    addedSuffix_ = {};
    addedKeyword_ = {};
}

bool GeoSite::Category::matches(std::string_view host) const {
    if (full_.contains(host)) {
        return true;
    }
    // The name itself, then each name above it: "a.b.cn", "b.cn", "cn".
    for (std::string_view rest = host; !rest.empty();) {
        if (suffix_.contains(rest)) {
            return true;
        }
        const auto dot = rest.find('.');
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    return keyword_.foundIn(host) || (regexp_ && regexp_->foundIn(host));
}

}  // namespace kestrix::core
