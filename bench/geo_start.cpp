// Geo data at the core's start: the time from starting the proxy core to its
// "ready" line, and its resident memory then, with three pairs of geo data
// files under the same configuration as the client's:
//
//   - empty files (the header line only): the yardstick;
//   - the shipped files (linux/);
//   - a community-sized pair of protocol-buffer files made here: 25,000
//     networks and 100,000 domains over a handful of categories.
//
// Each figure is the median of ROUNDS starts (default 9). The core's standard
// output is a pipe here, so the time is when "ready" arrives, not the next
// turn of a polling loop.
//
// Usage: geo-start [ROUNDS]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/integration/test_core_support.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ProtoWriter.h"

extern char** environ;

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
    double cpuMilliseconds;  // the core's own time on a processor until then
    double residentMiB;
};

// One start of `kestrix -config FILE` with the service's deploy.json: the
// time until its "ready" line, its processor time and its resident memory
// then. The core is
// stopped and reaped before this returns; its log goes to `log`.
Start startCore(const fs::path& config, const DevService& service, const fs::path& log) {
    std::vector<std::string> envText{"KESTRIX_RESOURCE_BASE=" + service.deployFolder().string(),
                                     std::string("KESTRIX_CORE_KEY=") + kTestCoreKey,
                                     "KESTRIX_CORE_LOG=warn"};
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "KESTRIX_", 8) != 0) {
            envText.emplace_back(*entry);
        }
    }
    std::vector<char*> envp;
    for (auto& entry : envText) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argText{kestrix::test::paths::coreBin, "-config", config.string()};
    std::vector<char*> argv;
    for (auto& arg : argText) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const auto started = Clock::now();
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (failed != 0) {
        ::close(out[0]);
        throw std::runtime_error(std::string("cannot start the core: ") + std::strerror(failed));
    }
    std::string said;
    while (said.find('\n') == std::string::npos) {
        pollfd ready{out[0], POLLIN, 0};
        char buffer[64];
        const ssize_t n = ::poll(&ready, 1, 10000) == 1 ? ::read(out[0], buffer, sizeof buffer) : 0;
        if (n <= 0) {
            break;
        }
        said.append(buffer, static_cast<std::size_t>(n));
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    ::close(out[0]);
    long kib = -1;
    double cpuMs = 0;
    // The relay's health may follow at once.
    if (said.rfind("ready\n", 0) == 0) {
        const std::string proc = "/proc/" + std::to_string(pid);
        const std::string status = readFile(proc + "/status");
        if (const auto at = status.find("VmRSS:"); at != std::string::npos) {
            kib = std::stol(status.substr(at + 6));
        }
        // The first figure of schedstat: nanoseconds on a processor (the
        // core runs its start on its main thread).
        cpuMs = std::stod(readFile(proc + "/schedstat")) / 1e6;
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    if (kib < 0) {
        throw std::runtime_error("the core did not start: " + readFile(log));
    }
    return {ms, cpuMs, static_cast<double>(kib) / 1024};
}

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
        std::printf(
            "the core's start to \"ready\", its processor time and its memory then "
            "(median of %d):\n",
            rounds);
        double emptyMs = 0, emptyCpuMs = 0, emptyMiB = 0;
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
            std::vector<double> times, cpuTimes, memory;
            for (int i = 0; i < rounds; ++i) {
                const Start start =
                    startCore(dir.path() / "config.json", service, dir.path() / "core.log");
                times.push_back(start.milliseconds);
                cpuTimes.push_back(start.cpuMilliseconds);
                memory.push_back(start.residentMiB);
            }
            const double ms = median(times), cpuMs = median(cpuTimes), mib = median(memory);
            if (&pair == &pairs[0]) {
                emptyMs = ms;
                emptyCpuMs = cpuMs;
                emptyMiB = mib;
            }
            std::printf(
                "  %-28s (%4zu KiB + %4zu KiB): %5.1f ms (processor %5.1f ms), %5.1f MiB"
                " (%+5.1f ms, processor %+5.1f ms, %+5.1f MiB)\n",
                pair.name, pair.geoip.size() / 1024, pair.geosite.size() / 1024, ms, cpuMs, mib,
                ms - emptyMs, cpuMs - emptyCpuMs, mib - emptyMiB);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "geo-start: %s\n", error.what());
        return 1;
    }
    return 0;
}
