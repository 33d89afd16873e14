// Request benchmark: starts the local service with 300 nodes and runs
// sequential sign-ins and node-list requests through the client's own Api,
// printing the median and 95th percentile per call and the share of a call
// that a TLS connection set-up takes (each call opens its own connection).
//
// Usage: api [CALLS]   (default 200 of each)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "src/api/Api.h"
#include "src/api/Curl.h"
#include "src/log/Log.h"
#include "src/settings/Settings.h"
#include "tests/support/DevService.h"
#include "tests/support/ServiceClient.h"

namespace {
using namespace kestrix;
using Clock = std::chrono::steady_clock;

struct Figures {
    double median, p95;
};

Figures summarise(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

std::vector<double> time(int calls, const std::function<void()>& call) {
    std::vector<double> ms;
    for (int i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        call();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return ms;
}

// A connection with its TLS handshake and nothing else.
void handshakeOnly() {
    auto handle = curl::open(Settings::deploy.base_api + "/user/login");
    curl::check(curl_easy_setopt(handle.get(), CURLOPT_CONNECT_ONLY, 1L));
    curl::check(curl_easy_perform(handle.get()));
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    nlohmann::json nodes = nlohmann::json::array();
    const char* countries[] = {"Japan", "Singapore", "United States", "Germany", "France"};
    for (int i = 0; i < 300; ++i) {
        nodes.push_back({{"id", i + 1}, {"name", "node-" + std::to_string(i + 1)},
                         {"country", countries[i % 5]}, {"ip", "127.0.1." + std::to_string(i % 250)},
                         {"host", "127.0.0.1"}, {"port", 47444}});
    }
    test::DevService service(nodes);
    test::ServiceClient client(service);
    if (auto logger = processLogger()) {
        logger->set_level(spdlog::level::err);  // keep the console quiet
    }

    const ApiResult registration = Api::requestRegister();
    Settings::setUid(registration["data"]["uid"]);
    if (resultCode(Api::get_nodes()) != 200) {
        std::fprintf(stderr, "api: the node list request failed\n");
        return 1;
    }

    const auto signIn = summarise(time(calls, [] { Api::requestLoginByUid(); }));
    const auto nodeList = summarise(time(calls, [] { Api::get_nodes(); }));
    const auto handshake = summarise(time(calls, handshakeOnly));

    std::printf("calls: %d of each, sequential, one connection per call\n", calls);
    std::printf("%-22s %10s %10s %12s\n", "", "median ms", "p95 ms", "TLS share");
    std::printf("%-22s %10.2f %10.2f %11.0f%%\n", "sign-in by uid", signIn.median, signIn.p95,
                100 * handshake.median / signIn.median);
    std::printf("%-22s %10.2f %10.2f %11.0f%%\n", "node list (300 nodes)", nodeList.median,
                nodeList.p95, 100 * handshake.median / nodeList.median);
    std::printf("%-22s %10.2f %10.2f\n", "TLS set-up alone", handshake.median, handshake.p95);
    return 0;
}
