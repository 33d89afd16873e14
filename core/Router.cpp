#include "core/Router.h"

#include "core/ReadFile.h"

namespace kestrix::core {
namespace {

std::string readGeoFile(const std::filesystem::path& file) {
    try {
        return readWholeFile(file);
    } catch (const std::system_error& error) {
        throw ConfigError("cannot read the geo data file " + file.string() + ": " +
                          error.code().message());
    }
}

template <typename Geo>
Geo parseGeoFile(const std::filesystem::path& file) {
    try {
        return Geo::parse(readGeoFile(file));
    } catch (const ConfigError&) {
        // Passed on as it is, so that an unreadable file keeps its own message and is not reported
        // as malformed.
        throw;
    } catch (const std::exception& error) {
        throw ConfigError("the geo data file " + file.string() + " is malformed: " + error.what());
    }
}

Policy policyOf(const std::string& name) {
    // Any name other than "bypass" and "block" yields Proxy.
    return name == "bypass" ? Policy::Direct : name == "block" ? Policy::Block : Policy::Proxy;
}

bool isLocalhostName(const std::string& host) {
    constexpr std::string_view suffix = ".localhost";
    // The dot in the suffix keeps "mylocalhost" out, and the size test keeps out a bare
    // ".localhost".
    return host == "localhost" ||
           (host.size() > suffix.size() &&
            host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0);
}

}  // namespace

const char* policyName(Policy policy) {
    switch (policy) {
        case Policy::Direct:
            return "direct";
        case Policy::Proxy:
            return "relay";
        case Policy::Block:
            return "block";
    }
    return "?";
}

Router Router::load(const RouterConfig& config) {
    if (!config.enabled) {
        return Router(config, GeoIp(), GeoSite());
    }
    return Router(config, parseGeoFile<GeoIp>(config.geoip), parseGeoFile<GeoSite>(config.geosite));
}

Router::Router(const RouterConfig& config, GeoIp geoip, GeoSite geosite)
    : enabled_(config.enabled),
      default_(policyOf(config.defaultPolicy)),
      geoip_(std::make_shared<GeoIp>(std::move(geoip))),
      geosite_(std::make_shared<GeoSite>(std::move(geosite))) {
    if (!enabled_) {
        return;
    }
    lists_.push_back(resolve(config.block, Policy::Block));
    lists_.push_back(resolve(config.bypass, Policy::Direct));
    lists_.push_back(resolve(config.proxy, Policy::Proxy));
    // A last list with the default's policy decides nothing that the default
    // would not: with the client's "proxy" default, geosite:geolocation-!cn
    // (the largest category, with most of the regular expressions) is never
    // asked.
    while (!lists_.empty() && lists_.back().policy == default_) {
        lists_.pop_back();
    }
}

Router::List Router::resolve(const std::vector<std::string>& names, Policy policy) {
    List list{policy, {}, {}};
    for (const std::string& name : names) {
        // "geoip:lan" splits into "geoip" and "lan"; without a colon the whole name becomes the
        // kind and the category stays empty.
        const auto colon = name.find(':');
        const std::string kind = name.substr(0, colon);
        const std::string category = colon == std::string::npos ? "" : name.substr(colon + 1);
        if (kind == "geoip" && !category.empty()) {
            if (const auto* found = geoip_->category(category)) {
                list.ip.push_back(found);
                continue;
            }
        } else if (kind == "geosite" && !category.empty()) {
            if (const auto* found = geosite_->category(category)) {
                list.site.push_back(found);
                continue;
            }
        }
        // Reached by a name with another prefix, with no category, or with a category the data
        // lacks.
        empty_.push_back(name);
    }
    return list;
}

Policy Router::decide(const Target& target) const {
    if (!enabled_) {
        return Policy::Proxy;
    }
    const std::string host = GeoSite::normalize(target.host);
    std::error_code notAddress;
    auto address = asio::ip::make_address(host, notAddress);
    if (notAddress && isLocalhostName(host)) {
        // The address stands in for the name, and clearing the error makes the loop below consult
        // geoip categories instead of geosite ones.
        address = asio::ip::make_address_v4("127.0.0.1");
        notAddress.clear();
    }
    // A destination in both a block and a bypass category is blocked, as the block list comes
    // first.
    for (const List& list : lists_) {
        if (!notAddress) {
            for (const auto* category : list.ip) {
                if (GeoIp::contains(*category, address)) {
                    return list.policy;
                }
            }
        } else {
            for (const auto* category : list.site) {
                if (GeoSite::matches(*category, host)) {
                    return list.policy;
                }
            }
        }
    }
    return default_;
}

}  // namespace kestrix::core
