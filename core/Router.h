#pragma once

// Decides where each connection goes from the configuration's "router": the
// "block", "bypass" and "proxy" lists name geo categories ("geoip:NAME",
// "geosite:NAME"); the first list, in that order, with a category that
// holds the destination decides, else "default_policy". With routing off
// everything goes to the relay.
//
// An IP destination is looked up in geoip categories, a host name in geosite
// categories. "localhost" and names below ".localhost" are loopback by
// definition and count as 127.0.0.1; other names are not resolved here, so a
// lookup never leaves the machine before the policy is known.
//
// Threads: decide() may be called from any thread; the object does not change.

#include <memory>
#include <string>
#include <vector>

#include "core/CoreConfig.h"
#include "core/GeoIp.h"
#include "core/GeoSite.h"
#include "core/Target.h"

namespace kestrix::core {

enum class Policy { Direct, Proxy, Block };

const char* policyName(Policy policy);

class Router {
public:
    // Reads the geo files the configuration names when routing is on.
    // Throws ConfigError for a file that cannot be read or parsed.
    static Router load(const RouterConfig& config);
    // From geo data in memory.
    Router(const RouterConfig& config, GeoIp geoip, GeoSite geosite);

    Policy decide(const Target& target) const;

    // Categories the lists name that the geo files do not hold: they match
    // nothing, which may be worth a line in the log.
    const std::vector<std::string>& emptyCategories() const { return empty_; }

private:
    Router() = default;

    struct List {
        Policy policy;
        std::vector<const GeoIp::Category*> ip;
        std::vector<const GeoSite::Category*> site;
    };

    List resolve(const std::vector<std::string>& names, Policy policy);

    bool enabled_ = false;
    Policy default_ = Policy::Proxy;
    // Held by pointer so the category pointers in lists_ stay valid when the
    // Router is moved.
    std::shared_ptr<const GeoIp> geoip_;
    std::shared_ptr<const GeoSite> geosite_;
    std::vector<List> lists_;
    std::vector<std::string> empty_;
};

}  // namespace kestrix::core
