// Core benchmark: the proxy core and Debian's `trojan` client side by side,
// each a SOCKS5 proxy to the same Debian `trojan` server on loopback, first
// directly and then through a forwarder of our own that holds every segment
// and the TCP handshake 25 ms each way (a 50 ms round trip; there is no
// netem here; tests/support/DelayedLink.h). It prints:
//
//   - one transfer of MiB (default 256) each way, with a plain loopback copy
//     and AES-128-GCM's own speed on this machine (openssl speed) for scale;
//   - the time to the first byte of an origin's answer on a new connection,
//     the median of 50;
//   - the core's memory idle and with 1,000 connections open.
//
// Usage: core [MiB]

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/integration/test_core_support.h"
#include "tests/integration/trojan_peers.h"
#include "tests/support/DelayedLink.h"

namespace {

using namespace kestrix::test;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Buffer size for both ends of a transfer. The default 256 MiB goes out as 1,024 writes of this
// size.
constexpr std::size_t kChunk = 256 * 1024;
// The one password shared by the trojan server's accepted list, both core configurations and both
// trojan clients. They must agree or the tunnels are refused.
constexpr const char* kDevice = "bench-device";

// Runs `io` on the calling thread until `task` finishes or `limit` passes. The origins in main
// live on the same `io`, so they make progress only while a call like this one is running.
template <typename Task>
auto runFor(asio::io_context& io, Task task, std::chrono::seconds limit) {
    using Result = typename decltype(task)::value_type;
    std::optional<Result> result;
    std::exception_ptr failure;
    // When the task throws, asio passes the exception together with a default-constructed value.
    // `result` is therefore set in both cases and the loop below ends at once, which also means
    // Result must be default-constructible.
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, Result value) {
        failure = error;
        result = value;
    });
    const auto deadline = Clock::now() + limit;
    while (!result && Clock::now() < deadline) {
        // Short slices let the deadline be checked between them. A slice can run on for up to 50
        // ms after the task is done, so tasks must take their own times instead of having this
        // call timed from outside.
        io.run_for(std::chrono::milliseconds(50));
    }
    // Tested before `result`, because a failed task leaves a default value there that would
    // otherwise be returned as a measurement.
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (!result) {
        throw std::runtime_error("no result in time");
    }
    return *result;
}

// Origins on 127.0.0.2. The transfer origin reads a mode byte: 'u' takes
// `bytes` and answers one byte, 'd' sends `bytes`; then it ends. The
// answering origin answers the first bytes of each connection at once.
asio::awaitable<void> serveTransfers(tcp::acceptor& acceptor, std::uint64_t bytes) {
    // Accepts for as long as `io` lives and gives each connection a detached coroutine of its own.
    // The acceptor is held by reference and must stay alive while `io` runs.
    for (;;) {
        auto socket =
            std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
        asio::co_spawn(
            acceptor.get_executor(),
            [socket, bytes]() -> asio::awaitable<void> {
                char mode = 0;
                co_await asio::async_read(*socket, asio::buffer(&mode, 1), asio::use_awaitable);
                std::vector<char> buffer(kChunk, 'k');
                if (mode == 'u') {
                    // The mode byte was read separately and does not count towards `bytes`.
                    for (std::uint64_t got = 0; got < bytes;) {
                        got += co_await socket->async_read_some(asio::buffer(buffer),
                                                                asio::use_awaitable);
                    }
                    // Answering only after the last byte has arrived makes the client's clock
                    // cover delivery to the origin, not just the hand-over to local socket
                    // buffers.
                    co_await asio::async_write(*socket, asio::buffer(buffer.data(), 1),
                                               asio::use_awaitable);
                } else {
                    // The min() trims the last write when `bytes` is not a multiple of kChunk: 300
                    // KiB would go out as 256 KiB and then 44 KiB.
                    for (std::uint64_t sent = 0; sent < bytes; sent += kChunk) {
                        co_await asio::async_write(
                            *socket,
                            asio::buffer(buffer.data(),
                                         std::min<std::uint64_t>(kChunk, bytes - sent)),
                            asio::use_awaitable);
                    }
                }
                // The half-close gives the client its end of stream, which is what ends the read
                // loop in transfer().
                socket->shutdown(tcp::socket::shutdown_send);
            },
            asio::detached);
    }
}

// Echoes whatever arrives and keeps the connection until the other end closes it. firstByte() thus
// gets its own request back, and residentWithConnections() can hold many idle connections open.
asio::awaitable<void> serveAnswers(tcp::acceptor& acceptor) {
    for (;;) {
        auto socket =
            std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
        asio::co_spawn(
            acceptor.get_executor(),
            [socket]() -> asio::awaitable<void> {
                char buffer[512];
                for (;;) {
                    std::error_code error;
                    // redirect_error turns the client's close into a plain error code, so an
                    // ordinary end of connection leaves the loop without an exception.
                    const auto n = co_await socket->async_read_some(
                        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
                    if (error) {
                        co_return;
                    }
                    co_await asio::async_write(*socket, asio::buffer(buffer, n),
                                               asio::use_awaitable);
                }
            },
            asio::detached);
    }
}

// One transfer of `bytes` in `mode` through the SOCKS5 proxy on `proxyPort`
// (none: straight to the origin); the seconds until the origin's end.
asio::awaitable<double> transfer(tcp::endpoint origin, int proxyPort, char mode,
                                 std::uint64_t bytes) {
    tcp::socket socket(co_await asio::this_coro::executor);
    if (proxyPort) {
        co_await socksConnect(socket, proxyPort, origin);
    } else {
        co_await socket.async_connect(origin, asio::use_awaitable);
    }
    // The clock starts after the SOCKS exchange, so the figure is throughput and leaves out the
    // connection to the proxy.
    const auto start = Clock::now();
    co_await asio::async_write(socket, asio::buffer(&mode, 1), asio::use_awaitable);
    std::vector<char> buffer(kChunk, 'c');
    if (mode == 'u') {
        for (std::uint64_t sent = 0; sent < bytes; sent += kChunk) {
            co_await asio::async_write(
                socket, asio::buffer(buffer.data(), std::min<std::uint64_t>(kChunk, bytes - sent)),
                asio::use_awaitable);
        }
    }
    // Reads until any error, not just end of stream; the count below decides whether the transfer
    // was complete.
    std::uint64_t received = 0;
    std::error_code end;
    while (!end) {
        received += co_await socket.async_read_some(asio::buffer(buffer),
                                                    asio::redirect_error(asio::use_awaitable, end));
    }
    // An upload must bring back exactly the one answer byte, a download all of `bytes`. A
    // connection cut short thus fails the run instead of showing up as a fast transfer.
    if (received != (mode == 'u' ? 1 : bytes)) {
        throw std::runtime_error("received " + std::to_string(received) + " bytes");
    }
    co_return std::chrono::duration<double>(Clock::now() - start).count();
}

// From connecting to the proxy until the first byte of the origin's answer.
asio::awaitable<double> firstByte(tcp::endpoint origin, int proxyPort) {
    tcp::socket socket(co_await asio::this_coro::executor);
    // Unlike in transfer(), the clock starts before the proxy is contacted, because the connection
    // set-up is part of what is measured.
    const auto start = Clock::now();
    co_await socksConnect(socket, proxyPort, origin);
    // 18 is the length of the text without its terminating zero: 14 characters and two CR LF
    // pairs.
    co_await asio::async_write(socket, asio::buffer("GET / HTTP/1.1\r\n\r\n", 18),
                               asio::use_awaitable);
    char byte = 0;
    co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::use_awaitable);
    co_return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs the connections one after another, each closed before the next begins. With 50 samples the
// median is the mean of the 25th and 26th, at indexes 24 and 25; those indexes must change with
// the loop count.
double medianFirstByte(asio::io_context& io, tcp::endpoint origin, int proxyPort) {
    std::vector<double> times;
    for (int i = 0; i < 50; ++i) {
        times.push_back(runFor(io, firstByte(origin, proxyPort), std::chrono::seconds(30)));
    }
    std::sort(times.begin(), times.end());
    return (times[24] + times[25]) / 2;
}

// User and system processor time of `pid` so far, in seconds.
double processorSeconds(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The second field is the program name in parentheses and may itself contain spaces or
    // parentheses, so counting starts after the last ')'. Skipping ") " makes the first word read
    // field 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        // Fields 14 and 15 are user and system time in clock ticks. At 100 ticks a second, 180 and
        // 70 ticks give 2.5 s.
        if (i == 14 || i == 15) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Reads the VmRSS line, which the kernel gives in kB; stol skips the padding and stops at the
// unit. Returns -1 when there is no such line.
long residentKiB(pid_t pid) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// Opens `count` connections through the core to the answering origin, each
// carrying one short message, and keeps them open; the core's memory then.
long residentWithConnections(asio::io_context& io, tcp::endpoint origin, int proxyPort, int count,
                             pid_t core) {
    // Owns the client ends. They stay connected until this function returns, which is after the
    // memory has been read.
    std::vector<std::unique_ptr<tcp::socket>> open;
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto socket = std::make_unique<tcp::socket>(io);
                co_await socksConnect(*socket, proxyPort, origin);
                char byte = 'e';
                co_await asio::async_write(*socket, asio::buffer(&byte, 1), asio::use_awaitable);
                // The echoed byte shows that the connection reaches all the way to the origin; a
                // SOCKS reply alone would not prove that.
                co_await asio::async_read(*socket, asio::buffer(&byte, 1), asio::use_awaitable);
                open.push_back(std::move(socket));
            },
            [&](std::exception_ptr error) { failed += error ? 1 : 0; });
    }
    const auto deadline = Clock::now() + std::chrono::minutes(2);
    // Failures count towards the total so that the wait ends early instead of lasting the full two
    // minutes.
    while (static_cast<int>(open.size()) + failed < count && Clock::now() < deadline) {
        io.run_for(std::chrono::milliseconds(100));
    }
    // A figure for fewer connections would be divided by the wrong number in main, so anything
    // short of `count` is an error.
    if (static_cast<int>(open.size()) != count) {
        throw std::runtime_error(std::to_string(open.size()) + " of " + std::to_string(count) +
                                 " connections opened");
    }
    return residentKiB(core);
}

// AES-128-GCM on 16 KiB blocks, as `openssl speed` measures it, in MiB/s.
double aesGcmSpeed() {
    const auto result =
        runProgram({"openssl", "speed", "-evp", "aes-128-gcm", "-bytes", "16384", "-seconds", "2"},
                   {}, std::chrono::seconds(60));
    std::istringstream lines(result.output);
    double thousands = -1;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("AES-128-GCM", 0) == 0 || line.rfind("aes-128-gcm", 0) == 0) {
            // Both spellings of the name are 11 characters long; what follows is the figure.
            std::istringstream words(line.substr(11));
            std::string word;
            while (words >> word) {
                // openssl prints thousands of bytes per second with a trailing 'k', at which stod
                // stops.
                if (!word.empty() && word.back() == 'k') {
                    thousands = std::stod(word);
                }
            }
        }
    }
    // From thousands of bytes to MiB: 5,000,000k is 5,000,000,000 bytes, or about 4,768 MiB/s.
    return thousands * 1000 / (1024 * 1024);
}

struct Proxy {
    const char* name;
    int port;
};

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, which max() raises to 1 MiB.
    const std::uint64_t mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 256;
    const std::uint64_t bytes = mib * 1024 * 1024;
    try {
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        // The 1,000 connections take two descriptors each in this process, client end and origin
        // end, which is more than a common soft limit of 1,024. Raised before the proxies start,
        // because child processes inherit the limit.
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);

        DevService service;
        PageServer fallback("127.0.0.1");
        PeerServer server(Peer::Trojan, service, {kDevice}, fallback.port());
        DelayedLink delayed(server.port(), std::chrono::milliseconds(25));
        CoreResources resources(service.caFile());
        TempDir dir;
        // Starts a core on a free local port that tunnels to `relayPort`. The two configurations
        // share one folder, so each call needs its own `name`.
        const auto startCore = [&](int relayPort, const std::string& name) {
            CoreRecord record;
            record.localPort = freePort();
            record.remotePort = relayPort;
            record.password = kDevice;
            record.resources = resources.path();
            writeCoreConfig(dir.path() / name, record.json(), ConfigForm::Json);
            return std::make_pair(record.localPort, std::make_unique<CoreProcess>(dir.path() / name,
                                                                                  service, "warn"));
        };
        // Each proxy runs twice, once straight to the server and once through the delayed link, so
        // neither setting disturbs the other's process.
        auto [corePort, core] = startCore(server.port(), "near.json");
        auto [coreFarPort, coreFar] = startCore(delayed.port(), "far.json");
        PeerClient client(Peer::Trojan, service, server.port(), kDevice);
        PeerClient clientFar(Peer::Trojan, service, delayed.port(), kDevice);

        const long atStart = residentKiB(core->pid());
        // Only this thread runs the context. It serves the measuring client and both origins,
        // which is why their processor time appears as one figure.
        asio::io_context io(1);
        tcp::acceptor transfers(io, {asio::ip::make_address("127.0.0.2"), 0});
        asio::co_spawn(io, serveTransfers(transfers, bytes), asio::detached);
        tcp::acceptor answers(io, {asio::ip::make_address("127.0.0.2"), 0});
        asio::co_spawn(io, serveAnswers(answers), asio::detached);
        const auto limit = std::chrono::seconds(600);

        std::printf("AES-128-GCM on this machine (openssl speed, 16 KiB blocks): %.0f MiB/s\n",
                    aesGcmSpeed());
        std::printf("one transfer of %llu MiB each way, MiB/s:\n",
                    static_cast<unsigned long long>(mib));
        // Collected here and printed later, because the loop is still in the middle of a table
        // row.
        std::string shares;  // where the processor time of each transfer went
        for (const char mode : {'u', 'd'}) {
            // Port 0 means no proxy: this is the ceiling that loopback and the benchmark itself
            // allow.
            const double plain =
                runFor(io, transfer(transfers.local_endpoint(), 0, mode, bytes), limit);
            std::printf("  %-9s plain loopback copy %7.0f", mode == 'u' ? "upload" : "download",
                        mib / plain);
            for (const Proxy& proxy :
                 {Proxy{"core", corePort}, Proxy{"trojan client", client.port()},
                  Proxy{"core, 50 ms", coreFarPort},
                  Proxy{"trojan client, 50 ms", clientFar.port()}}) {
                // Rows are told apart by local port. `pids` names the right proxy only for the two
                // undelayed rows, and only those are reported below.
                const bool ours = proxy.port == corePort;
                const bool near = ours || proxy.port == client.port();
                const pid_t pids[] = {ours ? core->pid() : client.pid(), server.pid(), ::getpid()};
                // processorSeconds() counts from the start of each process, so a transfer's share
                // is the difference from these readings.
                double before[3];
                for (int i = 0; i < 3; ++i) {
                    before[i] = processorSeconds(pids[i]);
                }
                const double seconds = runFor(
                    io, transfer(transfers.local_endpoint(), proxy.port, mode, bytes), limit);
                std::printf(" | %s %7.0f", proxy.name, mib / seconds);
                if (near) {
                    char line[256];
                    std::snprintf(line, sizeof line,
                                  "  %-8s %-13s %5.2f s: proxy %5.2f s, trojan server %5.2f s, "
                                  "benchmark (client and origin) %5.2f s\n",
                                  mode == 'u' ? "upload" : "download", proxy.name, seconds,
                                  processorSeconds(pids[0]) - before[0],
                                  processorSeconds(pids[1]) - before[1],
                                  processorSeconds(pids[2]) - before[2]);
                    shares += line;
                }
            }
            std::printf("\n");
        }
        std::printf("processor time during the loopback transfers:\n%s", shares.c_str());
        std::printf("time to the first byte of an answer on a new connection, median of 50, ms:\n");
        for (const Proxy& proxy :
             {Proxy{"core", corePort}, Proxy{"trojan client", client.port()},
              Proxy{"core, 50 ms", coreFarPort}, Proxy{"trojan client, 50 ms", clientFar.port()}}) {
            std::printf("  %-22s %7.2f\n", proxy.name,
                        medianFirstByte(io, answers.local_endpoint(), proxy.port));
        }

        constexpr int kConnections = 1000;
        // Taken after the transfers and first-byte runs, so memory the core kept from them is not
        // charged to the connections. A rise of 40,000 KiB would print as 40 KiB each.
        const long idle = residentKiB(core->pid());
        const long busy = residentWithConnections(io, answers.local_endpoint(), corePort,
                                                  kConnections, core->pid());
        std::printf(
            "core memory (VmRSS): %.1f MiB at start, %.1f MiB after the transfers, %.1f MiB "
            "with %d connections open (%.0f KiB each)\n",
            atStart / 1024.0, idle / 1024.0, busy / 1024.0, kConnections,
            static_cast<double>(busy - idle) / kConnections);
        return 0;
    } catch (const std::exception& error) {
        // Everything created inside the try block has been destroyed by the time this runs.
        std::fprintf(stderr, "core: %s\n", error.what());
        return 1;
    }
}
