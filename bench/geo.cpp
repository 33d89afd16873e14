// Geo data benchmark: the shipped geoip.dat and geosite.dat (linux/), read as
// the core reads them at start, and the router's decisions with them. It
// prints the time to read both files, the memory they hold, and decisions a
// second on one core for a mixed table of host names and addresses, routed
// as the client's configuration routes them.
//
// Usage: geo [FOLDER]   (default: linux/ of the source tree)

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/ReadFile.h"
#include "core/Router.h"
#include "core/Target.h"
#include "tests/support/BuildPaths.h"

namespace {

using namespace kestrix::core;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Blocks in use in the heap and those mapped on their own (the large ones).
std::size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string folder =
        argc > 1 ? argv[1] : std::string(kestrix::test::paths::sourceDir) + "/linux";
    const std::string ipText = readWholeFile(folder + "/geoip.dat");
    const std::string siteText = readWholeFile(folder + "/geosite.dat");

    const std::size_t heapBefore = heapInUse();
    const auto ipStart = Clock::now();
    GeoIp geoip = GeoIp::parse(ipText);
    const double ipSeconds = secondsSince(ipStart);
    const auto siteStart = Clock::now();
    GeoSite geosite = GeoSite::parse(siteText);
    const double siteSeconds = secondsSince(siteStart);
    const std::size_t heapHeld = heapInUse() - heapBefore;
    std::printf(
        "read geoip.dat (%zu KiB) in %.1f ms and geosite.dat (%zu KiB) in %.1f ms; "
        "%.1f MiB held\n",
        ipText.size() / 1024, ipSeconds * 1000, siteText.size() / 1024, siteSeconds * 1000,
        static_cast<double>(heapHeld) / (1024 * 1024));

    RouterConfig config;
    config.enabled = true;
    config.bypass = {"geoip:cn", "geoip:private", "geosite:cn", "geosite:geolocation-cn"};
    config.block = {"geosite:category-ads"};
    config.proxy = {"geosite:geolocation-!cn"};
    config.defaultPolicy = "proxy";
    const Router router(config, std::move(geoip), std::move(geosite));

    // Names of several depths, found and not, and addresses of both kinds. A
    // name that no category holds is tried against every category's regular
    // expressions too.
    const std::vector<Target> table = {
        {"www.baidu.com", 443},      {"img.alicdn.com", 443},
        {"www.google.com", 443},     {"api.github.com", 443},
        {"a.b.c.d.example.org", 80}, {"news.sina.com.cn", 80},
        {"ad.doubleclick.net", 443}, {"cdn.jsdelivr.net", 443},
        {"114.114.114.114", 53},     {"8.8.8.8", 53},
        {"223.5.5.5", 443},          {"1.1.1.1", 443},
        {"2400:3200::1", 443},       {"2001:4860:4860::8888", 443},
        {"192.168.1.10", 22},        {"update.microsoft.com", 443},
        // Found by a regular expression of geosite:cn.
        {"ns1.awsdns-cn-07.net", 53},
    };
    std::size_t routes[3] = {0, 0, 0};
    const std::size_t rounds = 200000;
    const auto decideStart = Clock::now();
    for (std::size_t i = 0; i < rounds; ++i) {
        for (const Target& target : table) {
            ++routes[static_cast<int>(router.decide(target))];
        }
    }
    const double decideSeconds = secondsSince(decideStart);
    const double decisions = static_cast<double>(rounds * table.size());
    std::printf(
        "decisions: %.2f million a second on one core (%.0f ns each; %zu direct, "
        "%zu through the relay, %zu refused of every %zu)\n",
        decisions / decideSeconds / 1e6, decideSeconds / decisions * 1e9, routes[0] / rounds,
        routes[1] / rounds, routes[2] / rounds, table.size());
    return 0;
}
