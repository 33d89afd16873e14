// Names benchmark: the core's look-ups against a name server of our own
// (tests/integration/test_name_server.h), in namespaces of its own. It
// prints, each as the median and 99th percentile of 50 new connections
// (SOCKS5 CONNECT and one byte echoed):
//
//   - through the relay (127.0.0.2), direct to an address (127.0.0.1), and
//     direct to a name not yet looked up (answered at once), first with no
//     look-up pending, then with 100 look-ups of names whose name server
//     never answers pending;
//   - the core's memory and threads with those 100 pending;
//   - UDP: the queries for 2,000 datagrams to one name, the core's memory
//     after 2,000 datagrams of 60,000 bytes to a silent name, and for each of
//     1,000 associations, before and after a datagram each.
//
// Usage: names [CORE]   (another build of the core, e.g. an older one)

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/integration/test_core_support.h"
#include "tests/integration/test_name_server.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/OwnNamespaces.h"

namespace {

using namespace kestrix::test;
using Clock = std::chrono::steady_clock;

constexpr const char* kDevice = "bench-names";

void socksRequest(RawConnection& connection, const std::string& host, int port) {
    connection.send(std::string("\x05\x01\x00", 3));
    if (connection.receiveExactly(2) != std::string("\x05\x00", 2)) {
        throw std::runtime_error("the core refused the SOCKS5 greeting");
    }
    std::error_code notAddress;
    const auto address = asio::ip::make_address_v4(host, notAddress);
    std::string request("\x05\x01\x00", 3);
    if (notAddress) {
        request += '\x03';
        request += static_cast<char>(host.size());
        request += host;
    } else {
        request += '\x01';
        const auto raw = address.to_bytes();
        request.append(reinterpret_cast<const char*>(raw.data()), raw.size());
    }
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    connection.send(request);
}

// Milliseconds from connecting to the echo of one byte; -1 when it failed.
double oneConnection(int corePort, const std::string& host, int port) {
    const auto start = Clock::now();
    try {
        RawConnection connection(corePort, std::chrono::seconds(15));
        socksRequest(connection, host, port);
        const auto reply = connection.receiveExactly(10);
        if (reply.size() != 10 || reply[1] != 0) {
            return -1;
        }
        connection.send("x");
        if (connection.receiveExactly(1) != "x") {
            return -1;
        }
    } catch (const std::exception&) {
        return -1;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
    double median = 0;
    double p99 = 0;
    int failed = 0;
};

template <typename Connect>
Figures rounds(Connect connect) {
    std::vector<double> times;
    Figures figures;
    for (int n = 0; n < 50; ++n) {
        const double ms = connect(n);
        if (ms < 0) {
            ++figures.failed;
        } else {
            times.push_back(ms);
        }
    }
    std::sort(times.begin(), times.end());
    if (!times.empty()) {
        figures.median = times[times.size() / 2];
        figures.p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    }
    return figures;
}

int threadsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

void print(const char* what, const Figures& f) {
    std::printf("  %-34s median %7.2f ms  p99 %7.2f ms  failed %d\n", what, f.median, f.p99,
                f.failed);
}

}  // namespace

int main(int argc, char** argv) {
    if (!inNamespacesOfOurOwn()) {
        std::fprintf(stderr, "names: needs namespaces of its own (root)\n");
        return 1;
    }
    const std::string coreBin = argc > 1 ? argv[1] : paths::coreBin;
    // For 1,000 associations, here and in the core, which inherits it.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 16384);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ResolvConfOfOurOwn resolvConf;
    if (!resolvConf.ok()) {
        std::fprintf(stderr, "names: cannot bind a resolv.conf of its own\n");
        return 1;
    }
    NameServer names;
    DevService service(std::nullopt, DevService::Relay::On);
    service.registerOnNode(kDevice);
    CoreResources resources(service.caFile());
    EchoServer relayed("127.0.0.2");
    EchoServer direct("127.0.0.1");
    TempDir dir;
    CoreRecord record;
    record.localPort = freePort();
    record.remotePort = service.relayPort();
    record.password = kDevice;
    record.resources = resources.path();
    writeCoreConfig(dir.path() / "config.json", record.json(), ConfigForm::Json);
    CoreProcess core({coreBin, "-config", (dir.path() / "config.json").string()},
                     service.deployFolder().string(), "info", {}, std::chrono::seconds(10));
    const int port = record.localPort;

    int fresh = 0;
    const auto measure = [&](const char* when) {
        std::printf("%s:\n", when);
        print("through the relay",
              rounds([&](int) { return oneConnection(port, "127.0.0.2", relayed.port()); }));
        print("direct to an address",
              rounds([&](int) { return oneConnection(port, "127.0.0.1", direct.port()); }));
        print("direct to a new name", rounds([&](int) {
                  return oneConnection(port, "fresh" + std::to_string(++fresh) + ".cn",
                                       direct.port());
              }));
    };
    measure("no look-up pending");
    const long idleKiB = core.residentKiB();
    const int idleThreads = threadsOf(core.pid());

    std::vector<std::unique_ptr<RawConnection>> pending;
    for (int n = 0; n < 100; ++n) {
        pending.push_back(std::make_unique<RawConnection>(port, std::chrono::seconds(30)));
        socksRequest(*pending.back(), "silent" + std::to_string(n) + ".cn", 80);
    }
    const auto asked = Clock::now();
    waitFor([&] { return names.aQueriesStartingWith("silent") >= 100; }, std::chrono::seconds(5));
    const long pendingKiB = core.residentKiB();
    const int pendingThreads = threadsOf(core.pid());
    measure("100 look-ups of silent names pending");
    std::printf("  (measured within %.1f s of asking)\n",
                std::chrono::duration<double>(Clock::now() - asked).count());
    std::printf("memory: %ld KiB, %d threads idle; %ld KiB, %d threads with 100 pending\n", idleKiB,
                idleThreads, pendingKiB, pendingThreads);
    pending.clear();

    {
        UdpThroughCore udp(port, true);
        asio::io_context io;
        asio::ip::udp::socket echo(io, {asio::ip::make_address("127.0.0.1"), 0});
        // In rounds of 100, read between them: more at once would overflow
        // the receiving socket's buffer, not the core.
        int arrived = 0;
        for (int n = 0; n < 2000; ++n) {
            udp.send("udp-echo.cn", echo.local_endpoint().port(), "d");
            if (n % 100 == 99) {
                while (readable(echo.native_handle(), n < 100 ? 2000ms : 200ms)) {
                    std::array<char, 64> buffer;
                    echo.receive(asio::buffer(buffer));
                    ++arrived;
                }
            }
        }
        std::printf("UDP: 2000 datagrams to one name: %d arrived, %d A queries\n", arrived,
                    names.aQueries("udp-echo.cn"));
    }
    {
        UdpThroughCore udp(port, true);
        const long before = core.residentKiB();
        const std::string payload(60'000, 'x');
        for (int n = 0; n < 2000; ++n) {
            udp.send("silent-udp.cn", 9, payload);
            if (n % 20 == 19) {
                std::this_thread::sleep_for(1ms);
            }
        }
        std::this_thread::sleep_for(500ms);
        std::printf(
            "UDP: 2000 datagrams of 60000 bytes to a silent name: %ld KiB before, %ld "
            "KiB after\n",
            before, core.residentKiB());
    }
    {
        asio::io_context io;
        asio::ip::udp::socket echo(io, {asio::ip::make_address("127.0.0.1"), 0});
        const long before = core.residentKiB();
        std::vector<std::unique_ptr<UdpThroughCore>> many;
        for (int n = 0; n < 1000; ++n) {
            many.push_back(std::make_unique<UdpThroughCore>(port, true));
        }
        const long opened = core.residentKiB();
        int arrived = 0;
        for (auto& association : many) {
            association->send("127.0.0.1", echo.local_endpoint().port(), "d");
            while (readable(echo.native_handle(), 0ms)) {
                std::array<char, 64> buffer;
                echo.receive(asio::buffer(buffer));
                ++arrived;
            }
        }
        while (readable(echo.native_handle(), 500ms)) {
            std::array<char, 64> buffer;
            echo.receive(asio::buffer(buffer));
            ++arrived;
        }
        std::printf(
            "UDP: 1000 associations: %.1f KiB each open, %.1f KiB each after a datagram "
            "(%d arrived)\n",
            (opened - before) / 1000.0, (core.residentKiB() - before) / 1000.0, arrived);
    }
    return 0;
}
