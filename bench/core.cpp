// Core benchmark: pushes 1 GiB through the proxy core and the local
// service's relay on loopback (SOCKS5, TLS, relay frames) and prints the
// throughput beside a plain copy over loopback in the same run, in both
// directions; then opens 1,000 connections through the relay at once and
// prints the core's resident memory with them open.
//
// Usage: core [MiB]   (default 1024)

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/resource.h>
#include <vector>

#include "tests/integration/test_core_support.h"

namespace {

using namespace kestrix::test;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 256 * 1024;

// A peer on 127.0.0.2 that takes the client's bytes until its end ("up"), or
// sends `bytes` and ends ("down").
asio::awaitable<void> serve(tcp::acceptor& acceptor, std::uint64_t bytes) {
    for (;;) {
        tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        char mode = 0;
        co_await asio::async_read(socket, asio::buffer(&mode, 1), asio::use_awaitable);
        std::vector<char> buffer(kChunk, 'k');
        if (mode == 'u') {
            std::error_code end;
            while (!end) {
                co_await socket.async_read_some(asio::buffer(buffer),
                                                asio::redirect_error(asio::use_awaitable, end));
            }
        } else {
            for (std::uint64_t sent = 0; sent < bytes; sent += kChunk) {
                co_await asio::async_write(
                    socket,
                    asio::buffer(buffer.data(), std::min<std::uint64_t>(kChunk, bytes - sent)),
                    asio::use_awaitable);
            }
        }
        socket.shutdown(tcp::socket::shutdown_send);
        std::error_code end;
        while (!end) {
            co_await socket.async_read_some(asio::buffer(buffer),
                                            asio::redirect_error(asio::use_awaitable, end));
        }
    }
}

// One transfer of `bytes`; through the core when `proxyPort` is set. The
// time runs until the far end's end has arrived, so every byte has crossed.
asio::awaitable<double> transfer(tcp::endpoint peer, int proxyPort, char mode,
                                 std::uint64_t bytes) {
    const auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    if (proxyPort) {
        co_await socksConnect(socket, proxyPort, peer);
    } else {
        co_await socket.async_connect(peer, asio::use_awaitable);
    }
    const auto start = Clock::now();
    co_await asio::async_write(socket, asio::buffer(&mode, 1), asio::use_awaitable);
    std::vector<char> buffer(kChunk, 'c');
    std::uint64_t received = 0;
    if (mode == 'u') {
        for (std::uint64_t sent = 0; sent < bytes; sent += kChunk) {
            co_await asio::async_write(
                socket, asio::buffer(buffer.data(), std::min<std::uint64_t>(kChunk, bytes - sent)),
                asio::use_awaitable);
        }
        socket.shutdown(tcp::socket::shutdown_send);
    }
    std::error_code end;
    while (!end) {
        received += co_await socket.async_read_some(asio::buffer(buffer),
                                                    asio::redirect_error(asio::use_awaitable, end));
    }
    if (mode == 'd' && received != bytes) {
        throw std::runtime_error("received " + std::to_string(received) + " of " +
                                 std::to_string(bytes) + " bytes");
    }
    co_return std::chrono::duration<double>(Clock::now() - start).count();
}

double run(asio::io_context& io, tcp::endpoint peer, int proxyPort, char mode,
           std::uint64_t bytes) {
    double seconds = -1;
    std::exception_ptr failure;
    asio::co_spawn(io, transfer(peer, proxyPort, mode, bytes),
                   [&](std::exception_ptr error, double taken) {
                       failure = error;
                       seconds = taken;
                   });
    const auto deadline = Clock::now() + std::chrono::minutes(5);
    while (seconds < 0 && !failure && Clock::now() < deadline) {
        io.run_for(std::chrono::milliseconds(100));
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (seconds < 0) {
        throw std::runtime_error("the transfer took more than 5 minutes");
    }
    return seconds;
}

long residentKiB(pid_t pid) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// Opens `count` connections through the core to an echo peer, each
// carrying one short message, and keeps them open; the core's memory with
// all of them open, in KiB.
long residentWithConnections(asio::io_context& io, tcp::endpoint echoPeer, int proxyPort,
                             int count, pid_t core) {
    std::vector<std::unique_ptr<tcp::socket>> open;
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto socket = std::make_unique<tcp::socket>(io);
                co_await socksConnect(*socket, proxyPort, echoPeer);
                char byte = 'e';
                co_await asio::async_write(*socket, asio::buffer(&byte, 1), asio::use_awaitable);
                co_await asio::async_read(*socket, asio::buffer(&byte, 1), asio::use_awaitable);
                open.push_back(std::move(socket));
            },
            [&](std::exception_ptr error) { failed += error ? 1 : 0; });
    }
    const auto deadline = Clock::now() + std::chrono::minutes(2);
    while (static_cast<int>(open.size()) + failed < count && Clock::now() < deadline) {
        io.run_for(std::chrono::milliseconds(100));
    }
    if (static_cast<int>(open.size()) != count) {
        throw std::runtime_error(std::to_string(open.size()) + " of " + std::to_string(count) +
                                 " connections opened");
    }
    return residentKiB(core);
}

asio::awaitable<void> echo(tcp::acceptor& acceptor) {
    for (;;) {
        auto socket =
            std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
        asio::co_spawn(
            acceptor.get_executor(),
            [socket]() -> asio::awaitable<void> {
                char buffer[512];
                for (;;) {
                    std::error_code error;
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

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1024;
    const std::uint64_t bytes = mib * 1024 * 1024;
    try {
        DevService service(std::nullopt, DevService::Relay::On);
        service.registerOnNode("bench-device");
        CoreResources resources(service.caFile());
        TempDir dir;
        CoreRecord record;
        record.localPort = freePort();
        record.remotePort = service.relayPort();
        record.password = "bench-device";
        record.resources = resources.path();
        writeCoreConfig(dir.path() / "config.json", record.json(), ConfigForm::Json);
        CoreProcess core(dir.path() / "config.json", service, "warn");

        asio::io_context io(1);
        tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.2"), 0});
        asio::co_spawn(io, serve(acceptor, bytes), asio::detached);
        const auto peer = acceptor.local_endpoint();

        std::printf("%llu MiB each way on loopback\n", static_cast<unsigned long long>(mib));
        for (const char mode : {'u', 'd'}) {
            const double direct = run(io, peer, 0, mode, bytes);
            const double proxied = run(io, peer, record.localPort, mode, bytes);
            const double mibs = static_cast<double>(mib);
            std::printf(
                "%-10s direct copy %8.1f MiB/s (%.2f s) | core + relay %8.1f MiB/s (%.2f s) | "
                "%.0f%%\n",
                mode == 'u' ? "to peer" : "from peer", mibs / direct, direct, mibs / proxied,
                proxied, 100.0 * direct / proxied);
        }

        constexpr int kConnections = 1000;
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
        tcp::acceptor echoAcceptor(io, {asio::ip::make_address("127.0.0.2"), 0});
        asio::co_spawn(io, echo(echoAcceptor), asio::detached);
        const long idle = residentKiB(core.pid());
        const long busy = residentWithConnections(io, echoAcceptor.local_endpoint(),
                                                  record.localPort, kConnections, core.pid());
        std::printf("core memory (VmRSS): %.1f MiB after the transfers, %.1f MiB with %d "
                    "connections open through the relay (%.0f KiB each)\n",
                    idle / 1024.0, busy / 1024.0, kConnections,
                    static_cast<double>(busy - idle) / kConnections);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "core: %s\n", error.what());
        return 1;
    }
}
