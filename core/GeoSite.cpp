#include "core/GeoSite.h"

#include <optional>
#include <stdexcept>
#include <vector>

#include "core/GeoText.h"
#include "core/ProtoWire.h"

namespace kestrix::core {
namespace {

GeoSite::Rule parseRule(std::string_view value) {
    const auto colon = value.find(':');
    const std::string_view kind = value.substr(0, colon);
    const std::string name = colon == std::string_view::npos
                                 ? ""
                                 : GeoSite::normalize(std::string(value.substr(colon + 1)));
    if (name.empty() || name.find_first_of(" \t") != std::string::npos) {
        throw std::runtime_error("expected suffix:NAME, full:NAME or keyword:TEXT");
    }
    if (kind == "suffix") {
        return {GeoSite::Rule::Kind::Suffix, name};
    }
    if (kind == "full") {
        return {GeoSite::Rule::Kind::Full, name};
    }
    if (kind == "keyword") {
        return {GeoSite::Rule::Kind::Keyword, name};
    }
    throw std::runtime_error("expected suffix:NAME, full:NAME or keyword:TEXT");
}

// One Domain message: its type (1), value (2) and attributes (3), each with
// a key (1). Regular expressions come back as nullopt: they are not matched.
struct DatDomain {
    std::optional<GeoSite::Rule> rule;
    std::vector<std::string> attributes;
};

DatDomain readDomain(std::string_view message) {
    ProtoWire domain(message);
    std::uint64_t kind = 0;
    std::string value;
    DatDomain read;
    while (!domain.done()) {
        std::uint32_t field = 0;
        ProtoWire::Type type{};
        domain.next(field, type);
        if (field == 1 && type == ProtoWire::Varint) {
            kind = domain.varint();
        } else if (field == 2 && type == ProtoWire::Bytes) {
            value = GeoSite::normalize(std::string(domain.bytes()));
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
    if (kind > 3) {
        throw std::runtime_error("domain type " + std::to_string(kind) + " is unknown");
    }
    if (value.empty()) {
        throw std::runtime_error("a domain without a value");
    }
    // Plain: a keyword; Regex; Domain: the name and every name below it; Full.
    constexpr GeoSite::Rule::Kind kinds[] = {
        GeoSite::Rule::Kind::Keyword, GeoSite::Rule::Kind::Keyword, GeoSite::Rule::Kind::Suffix,
        GeoSite::Rule::Kind::Full};
    if (kind != 1) {
        read.rule = GeoSite::Rule{kinds[kind], std::move(value)};
    }
    return read;
}

}  // namespace

GeoSite GeoSite::parse(const std::string& text) {
    GeoSite geo;
    if (GeoText::isProtobuf(text)) {
        // A GeoSiteList: country codes with their domains. Each domain
        // counts in its category and in CATEGORY@ATTRIBUTE for each of its
        // attributes.
        GeoText::readList(
            text, [&](const std::string& code, const std::vector<std::string_view>& domains) {
                for (const std::string_view message : domains) {
                    DatDomain domain = readDomain(message);
                    if (!domain.rule) {
                        ++geo.regexes_;
                        continue;
                    }
                    for (const std::string& attribute : domain.attributes) {
                        geo.categories_[code + "@" + attribute].add(*domain.rule);
                    }
                    geo.categories_[code].add(std::move(*domain.rule));
                }
            });
        return geo;
    }
    // Lines of one category come together: the last one is looked up once.
    std::string lastName;
    Category* last = nullptr;
    GeoText::read(text, "kestrix-geosite 1",
                  [&](std::string_view category, std::string_view value) {
                      if (!last || category != lastName) {
                          lastName = category;
                          last = &geo.categories_[lastName];
                      }
                      last->add(parseRule(value));
                  });
    return geo;
}

const GeoSite::Category* GeoSite::category(const std::string& name) const {
    const auto it = categories_.find(GeoText::lowered(name));
    return it == categories_.end() ? nullptr : &it->second;
}

std::string GeoSite::normalize(std::string host) {
    for (char& c : host) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (!host.empty() && host.back() == '.') {
        host.pop_back();
    }
    return host;
}

void GeoSite::Category::add(Rule rule) {
    switch (rule.kind) {
        case Rule::Kind::Full:
            full_.insert(std::move(rule.value));
            break;
        case Rule::Kind::Suffix:
            suffix_.insert(std::move(rule.value));
            break;
        case Rule::Kind::Keyword:
            keyword_.push_back(std::move(rule.value));
            break;
    }
}

bool GeoSite::Category::matches(std::string_view host) const {
    if (full_.find(host) != full_.end()) {
        return true;
    }
    // The name itself, then each name above it: "a.b.cn", "b.cn", "cn".
    for (std::string_view rest = host; !rest.empty();) {
        if (suffix_.find(rest) != suffix_.end()) {
            return true;
        }
        const auto dot = rest.find('.');
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    for (const std::string& keyword : keyword_) {
        if (host.find(keyword) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace kestrix::core
