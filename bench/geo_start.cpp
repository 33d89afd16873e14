// Geo data at the core's start: the time from starting the proxy core to its
// "ready" line, and its resident memory then, with three pairs of geo data
// files under the same configuration as the client's:
//
//   - empty files (the header line only): the yardstick;
//   - the shipped files (linux/);
//   - a community-sized pair of protocol-buffer files made here: 25,000
//     networks and 100,000 domains over a handful of categories.
//
// Each figure is the median of ROUNDS starts (default 9).
//
// Usage: geo-start [ROUNDS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/integration/test_core_support.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ProtoWriter.h"

namespace {

using namespace kestrix::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 25,000 networks: IPv4 /24s and IPv6 /48s spread over the address space,
// four in five under "CN", the rest under "PRIVATE" and "US".
std::string communityGeoIp() {
    std::string cn, other[2];
    for (std::uint32_t i = 0; i < 25000; ++i) {
        std::string cidr;
        if (i % 2 == 0) {
            const std::uint32_t address = (i * 2654435761u) & 0xffffff00u;
            std::string ip(4, '\0');
            for (int b = 0; b < 4; ++b)
                ip[b] = static_cast<char>(address >> (24 - 8 * b));
            cidr = lengthField(1, ip) + numberField(2, 24);
        } else {
            std::string ip(16, '\0');
            ip[0] = 0x24;
            ip[1] = static_cast<char>(i >> 16);
            ip[2] = static_cast<char>(i >> 8);
            ip[3] = static_cast<char>(i);
            cidr = lengthField(1, ip) + numberField(2, 48);
        }
        (i % 5 != 0 ? cn : other[i % 2]) += lengthField(2, cidr);
    }
    return lengthField(1, lengthField(1, "CN") + cn) +
           lengthField(1, lengthField(1, "PRIVATE") + other[0]) +
           lengthField(1, lengthField(1, "US") + other[1]);
}

// 100,000 domains: suffixes mostly, some full names and keywords, under
// "CN", "GEOLOCATION-CN", "CATEGORY-ADS" and "GEOLOCATION-!CN".
std::string communityGeoSite() {
    const char* codes[] = {"CN", "GEOLOCATION-CN", "CATEGORY-ADS", "GEOLOCATION-!CN"};
    std::string entries[4];
    for (std::uint32_t i = 0; i < 100000; ++i) {
        const unsigned type = i % 50 == 0 ? 0 : i % 10 == 0 ? 3 : 2;  // plain, full, domain
        const std::string name =
            (type == 0 ? "kw" : "site") + std::to_string(i) + ".example" + std::to_string(i % 97);
        entries[i % 4] += lengthField(2, numberField(1, type) + lengthField(2, name));
    }
    std::string list;
    for (int c = 0; c < 4; ++c) {
        list += lengthField(1, lengthField(1, codes[c]) + entries[c]);
    }
    return list;
}

struct Start {
    double milliseconds;
    double residentMiB;
};

template <typename T>
T median(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    try {
        DevService service;
        const struct {
            const char* name;
            std::string geoip;
            std::string geosite;
        } pairs[] = {
            {"empty files", "kestrix-geoip 1\n", "kestrix-geosite 1\n"},
            {"the shipped files",
             readFile(fs::path(kestrix::test::paths::sourceDir) / "linux" / "geoip.dat"),
             readFile(fs::path(kestrix::test::paths::sourceDir) / "linux" / "geosite.dat")},
            {"a community-sized .dat pair", communityGeoIp(), communityGeoSite()},
        };
        std::printf("the core's start to \"ready\", and its memory then (median of %d):\n", rounds);
        double emptyMs = 0, emptyMiB = 0;
        for (const auto& pair : pairs) {
            CoreResources resources(service.caFile());
            writeFile(resources.path() / "geoip.dat", pair.geoip);
            writeFile(resources.path() / "geosite.dat", pair.geosite);
            TempDir dir;
            CoreRecord record;
            record.localPort = freePort();
            record.remotePort = 9;  // never reached: no connection is made
            record.password = "bench";
            record.resources = resources.path();
            writeCoreConfig(dir.path() / "config.json", record.json(), ConfigForm::Json);
            std::vector<double> times, memory;
            for (int i = 0; i < rounds; ++i) {
                const auto started = Clock::now();
                CoreProcess core(dir.path() / "config.json", service, "warn");
                times.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - started).count());
                memory.push_back(static_cast<double>(core.residentKiB()) / 1024);
            }
            const double ms = median(times), mib = median(memory);
            if (&pair == &pairs[0]) {
                emptyMs = ms;
                emptyMiB = mib;
            }
            std::printf(
                "  %-28s (%6zu KiB + %7zu KiB): %6.1f ms, %5.1f MiB (%+6.1f ms, %+5.1f MiB)\n",
                pair.name, pair.geoip.size() / 1024, pair.geosite.size() / 1024, ms, mib,
                ms - emptyMs, mib - emptyMiB);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "geo-start: %s\n", error.what());
        return 1;
    }
    return 0;
}
