#include "core/GeoSite.h"

#include <stdexcept>

#include "core/GeoText.h"

namespace kestrix::core {
namespace {

GeoSite::Rule parseRule(const std::string& value) {
    const auto colon = value.find(':');
    const std::string kind = value.substr(0, colon);
    const std::string name =
        colon == std::string::npos ? "" : GeoSite::normalize(value.substr(colon + 1));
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

}  // namespace

GeoSite GeoSite::parse(const std::string& text) {
    GeoSite geo;
    GeoText::read(text, "kestrix-geosite 1",
                  [&](const std::string& category, const std::string& value) {
                      geo.categories_[category].push_back(parseRule(value));
                  });
    return geo;
}

const GeoSite::Category* GeoSite::category(const std::string& name) const {
    const auto it = categories_.find(name);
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

bool GeoSite::matches(const Category& category, const std::string& host) {
    for (const Rule& rule : category) {
        switch (rule.kind) {
            case Rule::Kind::Full:
                if (host == rule.value) {
                    return true;
                }
                break;
            case Rule::Kind::Suffix:
                if (host == rule.value || (host.size() > rule.value.size() &&
                                           host.compare(host.size() - rule.value.size(),
                                                        rule.value.size(), rule.value) == 0 &&
                                           host[host.size() - rule.value.size() - 1] == '.')) {
                    return true;
                }
                break;
            case Rule::Kind::Keyword:
                if (host.find(rule.value) != std::string::npos) {
                    return true;
                }
                break;
        }
    }
    return false;
}

}  // namespace kestrix::core
