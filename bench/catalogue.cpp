// Catalogue benchmark: builds the node catalogue (setup_nodes: the ping, the
// grouping, the configuration file and the settings file) for 10, 100 and
// 300 nodes that answer on loopback, and prints the median and worst time
// per build and per node, beside the ping alone. Then, where network
// namespaces can be made, the same 300 nodes plus one test host that never
// answers: that build must end by the time-out, never past 2.05 s.
//
// Usage: catalogue [BUILDS]   (default 20 per size)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/config/Config.h"
#include "tests/support/TestNetwork.h"
#include "tests/unit/test_config_support.h"

namespace {
using namespace kestrix;
using SteadyClock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

// `count` nodes on distinct loopback addresses 127.0.<i / 250>.<i % 250 + 1>.
json loopbackNodes(int count) {
    json list = json::array();
    for (int i = 0; i < count; ++i) {
        const std::string ip =
            "127.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        list.push_back(test::makeNode(i + 1, i % 2 ? "Japan" : "Germany", ip));
    }
    return list;
}

double msSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

struct Figures {
    double median, worst;
};

Figures timeRuns(int runs, const std::function<void()>& run) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = SteadyClock::now();
        run();
        ms.push_back(msSince(start));
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back()};
}

void printSizes(int builds, SystemPinger& pinger) {
    std::printf("%6s %8s %14s %14s %16s %14s\n", "nodes", "builds", "build median", "build worst",
                "per node median", "ping median");
    for (const int count : {10, 100, 300}) {
        const json list = loopbackNodes(count);
        NodeList records;
        for (const auto& node : list) {
            records.push_back(std::make_shared<const NodeRecord>(node));
        }
        std::size_t recommended = 0;
        const Figures build = timeRuns(builds, [&] {
            Config::setup_nodes(list, true);
            recommended = Config::recommend.size();
        });
        const Figures ping = timeRuns(builds, [&] { Config::recommend_nodes(records); });
        std::printf("%6d %8d %11.2f ms %11.2f ms %13.1f us %11.2f ms   (%zu recommended)\n", count,
                    builds, build.median, build.worst, build.median * 1000.0 / count, ping.median,
                    recommended);
    }
    std::printf("method: %s\n",
                pinger.lastMethod()
                    ? std::string(platform::pingMethodName(*pinger.lastMethod())).c_str()
                    : "none could be opened");
}

}  // namespace

int main(int argc, char** argv) {
    const int builds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    test::CatalogueFixture fixture;
    auto pinger = std::make_shared<SystemPinger>();
    Config::setPinger(pinger);

    std::printf("Catalogue builds, nodes answering on loopback (goal: 300 nodes under 50 ms)\n");
    printSizes(builds, *pinger);

    std::string why;
    const auto network = test::TestNetwork::create(1, why);
    if (!network) {
        std::printf("\nsilent node: skipped, no network namespaces here (%s)\n", why.c_str());
        return 0;
    }
    // The hosts namespace answers no echo by itself and runs no responder,
    // so its one host stays silent. The client namespace has its own loopback.
    json list = loopbackNodes(300);
    list.push_back(test::makeNode(301, "Japan", test::TestNetwork::host(0)));
    std::printf(
        "\n300 answering nodes + 1 silent test host, in a network namespace "
        "(goal: never more than 2050 ms)\n");
    std::vector<double> ms;
    std::vector<double> pingMs;
    network->runInClient([&] {
        auto nsPinger = std::make_shared<SystemPinger>();
        Config::setPinger(nsPinger);
        NodeList records;
        for (const auto& node : list) {
            records.push_back(std::make_shared<const NodeRecord>(node));
        }
        for (int i = 0; i < 3; ++i) {
            auto start = SteadyClock::now();
            Config::setup_nodes(list, true);
            ms.push_back(msSince(start));
            start = SteadyClock::now();
            Config::recommend_nodes(records);
            pingMs.push_back(msSince(start));
        }
        std::printf("method: %s, %zu recommended\n",
                    nsPinger->lastMethod()
                        ? std::string(platform::pingMethodName(*nsPinger->lastMethod())).c_str()
                        : "none could be opened",
                    Config::recommend.size());
    });
    for (std::size_t i = 0; i < ms.size(); ++i) {
        std::printf("  build: %.1f ms   ping alone: %.1f ms\n", ms[i], pingMs[i]);
    }
    return 0;
}
