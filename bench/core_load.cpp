// Load benchmark: the proxy core, Debian's `trojan` client and `v2ray`'s
// trojan outbound side by side, each a SOCKS5 proxy to the same kind of
// Debian `trojan` relay, on loopback in namespaces of the benchmark's own.
// Where a round trip counts, the relay is behind a forwarder that holds the
// TCP handshake and every segment 25 ms each way (tests/support/DelayedLink.h).
// It prints, for each proxy:
//
//   first-byte  the time from connecting to the proxy to the first byte of
//               an origin's answer on a new connection, back to back over
//               25 ms each way (median, p90 of 300, in rotated rounds), with
//               the bytes the relay sent per connection (its handshake
//               flight, tickets and the short answer) and the processor
//               time per connection of the proxy and of the relay;
//   held        10,000 concurrent connections held open, each moving a
//               little data twice: how many were served, the time to open
//               them and the proxy's memory per connection (VmRSS);
//   downloads   one download of 512 MiB and 100 parallel ones of 16 MiB
//               through the loopback relay, MiB/s;
//   look-ups    new connections' first byte over 25 ms each way while 100
//               look-ups of silent names (under .cn, routed direct by the
//               core; the peers hand them to the relay) are pending, against
//               the same without them (median, p99 of 40, and failures).
//               The silent DNS server is the benchmark's own: it takes the
//               address of /etc/resolv.conf's name server on loopback and
//               never answers. Each proxy has a relay of its own here.
//
// The proxies start with the usual soft descriptor limit (1,024; --raised:
// the hard limit), so that "served" shows whether a proxy raises its own;
// the benchmark and the relays have the hard limit. That limit is the
// machine's (20,000 here, and no raising it without CAP_SYS_RESOURCE): a
// proxy holds two descriptors a connection, so the held section opens as
// many as fit, 10,000 at most. The origins run in a process of their own,
// so that their sockets do not count against the benchmark's.
//
// Run it only in namespaces of its own; it refuses otherwise:
//   unshare --pid --fork --mount-proc --net taskset -c 2-14 build/bench/core-load
// Usage: core-load [--raised] [--core PATH] [SECTION...]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/integration/test_core_support.h"
#include "tests/integration/trojan_peers.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/DelayedLink.h"

namespace {

using namespace kestrix::test;
namespace fs = std::filesystem;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kDevice = "bench-device";
constexpr auto kRoundTrip = std::chrono::milliseconds(25);

// Runs `task` on `io` until it ends or `limit` passes.
template <typename Task>
auto runFor(asio::io_context& io, Task task, std::chrono::seconds limit) {
    using Result = typename decltype(task)::value_type;
    std::optional<Result> result;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, Result value) {
        failure = error;
        result = value;
    });
    const auto deadline = Clock::now() + limit;
    while (!result && !failure && Clock::now() < deadline) {
        io.run_for(std::chrono::milliseconds(20));
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (!result) {
        throw std::runtime_error("no result in time");
    }
    return *result;
}

// Origins on 127.0.0.2. The echo origin sends back whatever comes; the
// download origin reads a count of bytes (8, big-endian) and sends as many.
asio::awaitable<void> serveEchoes(tcp::acceptor& acceptor) {
    for (;;) {
        std::error_code error;
        auto socket = std::make_shared<tcp::socket>(
            co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error)));
        if (error) {
            continue;
        }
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
                                               asio::redirect_error(asio::use_awaitable, error));
                }
            },
            asio::detached);
    }
}

asio::awaitable<void> serveDownloads(tcp::acceptor& acceptor) {
    for (;;) {
        auto socket =
            std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
        asio::co_spawn(
            acceptor.get_executor(),
            [socket]() -> asio::awaitable<void> {
                unsigned char size[8];
                co_await asio::async_read(*socket, asio::buffer(size), asio::use_awaitable);
                std::uint64_t bytes = 0;
                for (unsigned char byte : size) {
                    bytes = bytes << 8 | byte;
                }
                std::vector<char> buffer(256 * 1024, 'k');
                for (std::uint64_t sent = 0; sent < bytes;) {
                    const auto n = std::min<std::uint64_t>(buffer.size(), bytes - sent);
                    co_await asio::async_write(*socket, asio::buffer(buffer.data(), n),
                                               asio::use_awaitable);
                    sent += n;
                }
                socket->shutdown(tcp::socket::shutdown_send);
            },
            asio::detached);
    }
}

// A SOCKS5 CONNECT to `host`:`port` by name; throws on a refusal.
asio::awaitable<void> socksConnectName(tcp::socket& socket, int proxyPort, const std::string& host,
                                       unsigned short port) {
    co_await socket.async_connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(proxyPort)},
        asio::use_awaitable);
    const unsigned char greeting[] = {5, 1, 0};
    co_await asio::async_write(socket, asio::buffer(greeting), asio::use_awaitable);
    unsigned char choice[2];
    co_await asio::async_read(socket, asio::buffer(choice), asio::use_awaitable);
    std::string request = {5, 1, 0, 3, static_cast<char>(host.size())};
    request += host;
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    unsigned char reply[10];
    co_await asio::async_read(socket, asio::buffer(reply), asio::use_awaitable);
    if (reply[1] != 0) {
        throw std::runtime_error("SOCKS5 reply " + std::to_string(reply[1]));
    }
}

// From connecting to the proxy until the first byte of the echo's answer.
asio::awaitable<double> firstByte(tcp::endpoint origin, int proxyPort) {
    tcp::socket socket(co_await asio::this_coro::executor);
    const auto start = Clock::now();
    co_await socksConnect(socket, proxyPort, origin);
    co_await asio::async_write(socket, asio::buffer("GET / HTTP/1.1\r\n\r\n", 18),
                               asio::use_awaitable);
    char byte = 0;
    co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::use_awaitable);
    co_return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double quantile(std::vector<double> values, double q) {
    if (values.empty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    const double at = q * static_cast<double>(values.size() - 1);
    const auto low = static_cast<std::size_t>(at);
    const auto high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

// User and system processor time of `pid` so far, in seconds.
double processorSeconds(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long residentKiB(pid_t pid) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

std::string softLimit(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream words(line.substr(14));
            std::string soft;
            words >> soft;
            return soft;
        }
    }
    return "?";
}

void setFileLimit(rlim_t soft, rlim_t hard) {
    rlimit files{soft, hard};
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
        throw std::runtime_error("cannot set the descriptor limit");
    }
}

// The hard descriptor limit, which nothing here may raise: the benchmark's
// own soft limit and the relays' (which inherit it).
rlim_t hardLimit = 0;
// The proxies' soft limit: the usual one, unless --raised.
rlim_t proxySoftLimit = 1024;

// Runs `start` with the proxies' soft limit, which a child started then
// inherits; the benchmark's own is back afterwards.
template <typename Start>
auto withProxyLimit(Start start) {
    setFileLimit(proxySoftLimit, hardLimit);
    struct Back {
        ~Back() { setFileLimit(hardLimit, hardLimit); }
    } back;
    return start();
}

enum class Kind { Core, Trojan, V2ray };
const char* const kKindNames[] = {"core", "trojan client", "v2ray"};

// One proxy of `kind` to the relay at `relayPort`.
class Proxy {
public:
    Proxy(Kind kind, const DevService& service, const CoreResources& resources, const TempDir& dir,
          int relayPort, const std::string& coreBin)
        : kind_(kind) {
        if (kind == Kind::Core) {
            CoreRecord record;
            record.localPort = freePort();
            record.remotePort = relayPort;
            record.password = kDevice;
            record.resources = resources.path();
            const auto file = dir.path() / ("core-" + std::to_string(record.localPort) + ".json");
            writeCoreConfig(file, record.json(), ConfigForm::Json);
            port_ = record.localPort;
            core_ = withProxyLimit([&] {
                return std::make_unique<CoreProcess>(
                    std::vector<std::string>{coreBin, "-config", file.string()},
                    service.deployFolder().string(), "warn", std::map<std::string, std::string>{},
                    std::chrono::seconds(10));
            });
        } else {
            peer_ = withProxyLimit([&] {
                return std::make_unique<PeerClient>(
                    kind == Kind::Trojan ? Peer::Trojan : Peer::V2ray, service, relayPort, kDevice);
            });
            port_ = peer_->port();
        }
    }
    const char* name() const { return kKindNames[static_cast<int>(kind_)]; }
    Kind kind() const { return kind_; }
    int port() const { return port_; }
    pid_t pid() const { return core_ ? core_->pid() : peer_->pid(); }

private:
    Kind kind_;
    int port_ = 0;
    std::unique_ptr<CoreProcess> core_;
    std::unique_ptr<PeerClient> peer_;
};

struct Setting {
    const DevService& service;
    const CoreResources& resources;
    const TempDir& dir;
    std::string coreBin;
    const PageServer& fallback;
};

// A Debian trojan relay, the 25 ms link to it and one proxy of each kind
// through that link (`far`) or straight to the relay.
struct Rig {
    Rig(const Setting& s, bool far, const std::vector<Kind>& kinds)
        : relay(Peer::Trojan, s.service, {kDevice}, s.fallback.port()),
          link(relay.port(), kRoundTrip) {
        for (Kind kind : kinds) {
            proxies.push_back(std::make_unique<Proxy>(kind, s.service, s.resources, s.dir,
                                                      far ? link.port() : relay.port(), s.coreBin));
        }
    }
    PeerServer relay;
    DelayedLink link;
    std::vector<std::unique_ptr<Proxy>> proxies;
};

const std::vector<Kind> kAllKinds = {Kind::Core, Kind::Trojan, Kind::V2ray};

void firstByteSection(const Setting& s, asio::io_context& io, tcp::endpoint echo) {
    std::printf(
        "first byte back to back over 25 ms each way (TCP handshake delayed too), "
        "300 connections a proxy in rounds of 50:\n");
    Rig rig(s, true, kAllKinds);
    struct Tally {
        std::vector<double> times;
        double proxySeconds = 0, relaySeconds = 0;
        std::uint64_t relayBytes = 0;
    };
    std::vector<Tally> tallies(rig.proxies.size());
    for (int round = 0; round < 6; ++round) {
        for (std::size_t p = 0; p < rig.proxies.size(); ++p) {
            const auto& proxy = *rig.proxies[(p + round) % rig.proxies.size()];
            auto& tally = tallies[(p + round) % rig.proxies.size()];
            // One connection first, so that a proxy that keeps a spare has
            // made it before the round is timed.
            runFor(io, firstByte(echo, proxy.port()), std::chrono::seconds(30));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const double proxyBefore = processorSeconds(proxy.pid());
            const double relayBefore = processorSeconds(rig.relay.pid());
            const auto bytesBefore = rig.link.bytesBack();
            for (int i = 0; i < 50; ++i) {
                tally.times.push_back(
                    runFor(io, firstByte(echo, proxy.port()), std::chrono::seconds(30)));
            }
            tally.proxySeconds += processorSeconds(proxy.pid()) - proxyBefore;
            tally.relaySeconds += processorSeconds(rig.relay.pid()) - relayBefore;
            tally.relayBytes += rig.link.bytesBack() - bytesBefore;
        }
    }
    for (std::size_t p = 0; p < rig.proxies.size(); ++p) {
        const auto& t = tallies[p];
        const double n = static_cast<double>(t.times.size());
        std::printf(
            "  %-14s median %6.1f ms, p90 %6.1f ms; from the relay %5.0f bytes a connection; "
            "processor time a connection: proxy %.2f ms, relay %.2f ms\n",
            rig.proxies[p]->name(), quantile(t.times, 0.5), quantile(t.times, 0.9),
            static_cast<double>(t.relayBytes) / n, t.proxySeconds * 1000 / n,
            t.relaySeconds * 1000 / n);
    }
}

// Opens `count` connections through `proxy` to the echo origin, each moving
// a few bytes, holds them, then moves a few bytes on each again.
void heldSection(const Setting& s, asio::io_context& io, tcp::endpoint echo, int count) {
    std::printf(
        "%d concurrent connections held open through the loopback relay, each moving "
        "16 bytes twice:\n",
        count);
    for (Kind kind : kAllKinds) {
        Rig rig(s, false, {kind});
        const Proxy& proxy = *rig.proxies[0];
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long before = residentKiB(proxy.pid());
        // Every socket is kept, so that those still pending at the end can
        // be closed, and every handler is waited for before the next proxy.
        std::vector<std::shared_ptr<tcp::socket>> all;
        std::vector<std::shared_ptr<tcp::socket>> open;
        int finished = 0;
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            auto socket = std::make_shared<tcp::socket>(io);
            all.push_back(socket);
            asio::co_spawn(
                io,
                [&, socket]() -> asio::awaitable<void> {
                    co_await socksConnect(*socket, proxy.port(), echo);
                    char bytes[16] = "a little data..";
                    co_await asio::async_write(*socket, asio::buffer(bytes), asio::use_awaitable);
                    co_await asio::async_read(*socket, asio::buffer(bytes), asio::use_awaitable);
                    open.push_back(socket);
                },
                [&](std::exception_ptr) { ++finished; });
            // A client opens them quickly, not all in one instant.
            if (i % 500 == 499) {
                io.run_for(std::chrono::milliseconds(10));
            }
        }
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (finished < count && Clock::now() < deadline) {
            io.run_for(std::chrono::milliseconds(20));
        }
        const double openSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        const int failed = finished - static_cast<int>(open.size());
        const int unanswered = count - finished;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long held = residentKiB(proxy.pid());
        int again = 0;
        int againFinished = 0;
        for (auto& socket : open) {
            asio::co_spawn(
                io,
                [&, socket]() -> asio::awaitable<void> {
                    char bytes[16] = "a little more..";
                    co_await asio::async_write(*socket, asio::buffer(bytes), asio::use_awaitable);
                    co_await asio::async_read(*socket, asio::buffer(bytes), asio::use_awaitable);
                    ++again;
                },
                [&](std::exception_ptr) { ++againFinished; });
        }
        const auto secondDeadline = Clock::now() + std::chrono::seconds(60);
        while (againFinished < static_cast<int>(open.size()) && Clock::now() < secondDeadline) {
            io.run_for(std::chrono::milliseconds(20));
        }
        const int opened = static_cast<int>(open.size());
        std::printf(
            "  %-14s served %5d of %d (%d refused or failed, %d unanswered after 60 s; %d "
            "answered again) in %5.1f s; memory %6.1f MiB idle, %7.1f MiB held: %5.1f KiB a "
            "connection; soft descriptor limit %s\n",
            proxy.name(), opened, count, failed, unanswered, again, openSeconds, before / 1024.0,
            held / 1024.0, opened > 0 ? static_cast<double>(held - before) / opened : 0.0,
            softLimit(proxy.pid()).c_str());
        for (auto& socket : all) {
            std::error_code ignored;
            socket->close(ignored);
        }
        const auto endDeadline = Clock::now() + std::chrono::seconds(30);
        while ((finished < count || againFinished < static_cast<int>(open.size())) &&
               Clock::now() < endDeadline) {
            io.run_for(std::chrono::milliseconds(20));
        }
        io.run_for(std::chrono::milliseconds(500));
    }
}

asio::awaitable<int> download(tcp::endpoint origin, int proxyPort, std::uint64_t bytes) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socksConnect(socket, proxyPort, origin);
    unsigned char size[8];
    for (int i = 0; i < 8; ++i) {
        size[i] = static_cast<unsigned char>(bytes >> (56 - 8 * i));
    }
    co_await asio::async_write(socket, asio::buffer(size), asio::use_awaitable);
    std::vector<char> buffer(256 * 1024);
    std::uint64_t received = 0;
    std::error_code end;
    while (!end) {
        received += co_await socket.async_read_some(asio::buffer(buffer),
                                                    asio::redirect_error(asio::use_awaitable, end));
    }
    if (received != bytes) {
        throw std::runtime_error("received " + std::to_string(received) + " bytes");
    }
    co_return 1;
}

// `parallel` downloads of `bytes` each at once; MiB/s in all.
double downloads(asio::io_context& io, tcp::endpoint origin, int proxyPort, int parallel,
                 std::uint64_t bytes) {
    int done = 0;
    std::exception_ptr failure;
    const auto start = Clock::now();
    for (int i = 0; i < parallel; ++i) {
        asio::co_spawn(io, download(origin, proxyPort, bytes), [&](std::exception_ptr error, int) {
            ++done;
            failure = error ? error : failure;
        });
    }
    const auto deadline = Clock::now() + std::chrono::seconds(300);
    while (done < parallel && Clock::now() < deadline) {
        io.run_for(std::chrono::milliseconds(20));
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (done < parallel) {
        throw std::runtime_error("the downloads did not end in time");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(bytes) * parallel / (1024 * 1024) / seconds;
}

void downloadsSection(const Setting& s, asio::io_context& io, tcp::endpoint origin) {
    std::printf("downloads through the loopback relay, MiB/s (best of 3 rotated rounds):\n");
    Rig rig(s, false, kAllKinds);
    std::vector<double> one(rig.proxies.size()), hundred(rig.proxies.size());
    for (int round = 0; round < 3; ++round) {
        for (std::size_t p = 0; p < rig.proxies.size(); ++p) {
            const std::size_t k = (p + round) % rig.proxies.size();
            const int port = rig.proxies[k]->port();
            one[k] = std::max(one[k], downloads(io, origin, port, 1, 512ull << 20));
            hundred[k] = std::max(hundred[k], downloads(io, origin, port, 100, 16ull << 20));
        }
    }
    for (std::size_t p = 0; p < rig.proxies.size(); ++p) {
        std::printf("  %-14s one of 512 MiB %6.0f; 100 of 16 MiB at once %6.0f\n",
                    rig.proxies[p]->name(), one[p], hundred[p]);
    }
}

// Answers nothing on UDP and TCP port 53 of `address`, which it puts on
// the loopback interface first.
class SilentDns {
public:
    explicit SilentDns(const std::string& address) {
        if (address.rfind("127.", 0) != 0) {
            const auto added = runProgram({"ip", "addr", "add", address + "/32", "dev", "lo"});
            if (added.status != 0) {
                throw std::runtime_error("cannot put " + address + " on lo: " + added.output);
            }
        }
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
        udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(udp_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            ::bind(tcp_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            ::listen(tcp_, 1024) != 0) {
            throw std::runtime_error("cannot listen on " + address + ":53");
        }
    }
    ~SilentDns() {
        ::close(udp_);
        ::close(tcp_);
    }

private:
    int udp_ = -1;
    int tcp_ = -1;
};

std::string nameServer() {
    std::ifstream file("/etc/resolv.conf");
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line);
        std::string key, value;
        if (words >> key >> value && key == "nameserver" && value.find(':') == std::string::npos) {
            return value;
        }
    }
    throw std::runtime_error("/etc/resolv.conf names no IPv4 name server");
}

// First bytes of `count` new connections, one started every `every`, each
// given 40 s; the times of those answered and the number that failed.
std::pair<std::vector<double>, int> spreadFirstBytes(asio::io_context& io, tcp::endpoint echo,
                                                     int proxyPort, int count,
                                                     std::chrono::milliseconds every) {
    // Shared with the handlers, which may outlive the wait.
    struct Tally {
        std::vector<double> times;
        int failed = 0;
    };
    auto tally = std::make_shared<Tally>();
    for (int i = 0; i < count; ++i) {
        asio::co_spawn(io, firstByte(echo, proxyPort),
                       [tally](std::exception_ptr error, double ms) {
                           if (error) {
                               ++tally->failed;
                           } else {
                               tally->times.push_back(ms);
                           }
                       });
        io.run_for(every);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(40);
    while (static_cast<int>(tally->times.size()) + tally->failed < count &&
           Clock::now() < deadline) {
        io.run_for(std::chrono::milliseconds(20));
    }
    return {tally->times, count - static_cast<int>(tally->times.size())};
}

void lookupsSection(const Setting& s, asio::io_context& io, tcp::endpoint echo) {
    const std::string server = nameServer();
    SilentDns dns(server);
    std::printf(
        "first byte of new connections over 25 ms each way, 40 started 250 ms apart, "
        "without and with 100 look-ups of silent names pending (name server %s):\n",
        server.c_str());
    for (Kind kind : kAllKinds) {
        Rig rig(s, true, {kind});
        const Proxy& proxy = *rig.proxies[0];
        const auto calm =
            spreadFirstBytes(io, echo, proxy.port(), 40, std::chrono::milliseconds(250));
        // 100 connections to silent names, each replaced as it ends.
        auto pending = std::make_shared<int>(0);
        auto stop = std::make_shared<bool>(false);
        auto serial = std::make_shared<int>(0);
        std::function<void()> silent = [&io, &proxy, pending, stop, serial, &silent] {
            ++*pending;
            const std::string name = "silent-" + std::to_string(++*serial) + ".example.cn";
            asio::co_spawn(
                io,
                [&io, &proxy, name]() -> asio::awaitable<void> {
                    tcp::socket socket(io);
                    co_await socksConnectName(socket, proxy.port(), name, 80);
                },
                [pending, stop, &silent](std::exception_ptr) {
                    --*pending;
                    if (!*stop) {
                        silent();
                    }
                });
        };
        for (int i = 0; i < 100; ++i) {
            silent();
        }
        io.run_for(std::chrono::milliseconds(500));
        const auto busy =
            spreadFirstBytes(io, echo, proxy.port(), 40, std::chrono::milliseconds(250));
        *stop = true;
        std::printf(
            "  %-14s without: median %7.1f ms, p99 %7.1f ms, %d failed | with: median %7.1f ms, "
            "p99 %7.1f ms, %d failed\n",
            proxy.name(), quantile(calm.first, 0.5), quantile(calm.first, 0.99), calm.second,
            quantile(busy.first, 0.5), quantile(busy.first, 0.99), busy.second);
        // The proxy goes with the rig; its silent connections end with it.
    }
}

// Only loopback: a network namespace of the benchmark's own.
bool inOwnNetwork() {
    std::ifstream devices("/proc/self/net/dev");
    int lines = 0;
    for (std::string line; std::getline(devices, line);) {
        if (++lines > 2 && line.find("lo:") == std::string::npos) {
            return false;
        }
    }
    return lines > 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool raised = false;
    std::string coreBin = kestrix::test::paths::coreBin;
    std::set<std::string> sections;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--raised") {
            raised = true;
        } else if (arg == "--core" && i + 1 < argc) {
            coreBin = argv[++i];
        } else {
            sections.insert(arg);
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const auto wanted = [&](const char* name) { return sections.empty() || sections.count(name); };
    try {
        if (!inOwnNetwork() || ::getpid() > 1000) {
            throw std::runtime_error(
                "run me in namespaces of my own: unshare --pid --fork --mount-proc --net");
        }
        runProgram({"ip", "link", "set", "lo", "up"});
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        hardLimit = files.rlim_max;
        setFileLimit(hardLimit, hardLimit);
        if (raised) {
            proxySoftLimit = hardLimit;
        }
        // The origins, in a process forked before any thread starts, on
        // ports picked here.
        const auto address = asio::ip::make_address("127.0.0.2");
        tcp::endpoint echo, downloadOrigin;
        {
            asio::io_context pick;
            tcp::acceptor one(pick, {address, 0}), other(pick, {address, 0});
            echo = one.local_endpoint();
            downloadOrigin = other.local_endpoint();
        }
        const pid_t parent = ::getpid();
        if (::fork() == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) {
                ::_exit(0);
            }
            asio::io_context originIo(1);
            tcp::acceptor echoes(originIo, echo), origin(originIo, downloadOrigin);
            asio::co_spawn(originIo, serveEchoes(echoes), asio::detached);
            asio::co_spawn(originIo, serveDownloads(origin), asio::detached);
            originIo.run();
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        DevService service;
        PageServer fallback("127.0.0.1");
        CoreResources resources(service.caFile());
        TempDir dir;
        const Setting setting{service, resources, dir, coreBin, fallback};

        asio::io_context io(1);
        // The clients' io_context has no origin to keep it busy: run_for
        // would find it stopped once it ran out of work.
        auto keep = asio::make_work_guard(io);
        std::printf("core %s; the proxies start with a descriptor limit of %llu soft, %llu hard\n",
                    coreBin.c_str(), static_cast<unsigned long long>(proxySoftLimit),
                    static_cast<unsigned long long>(hardLimit));
        if (wanted("first-byte")) {
            firstByteSection(setting, io, echo);
        }
        if (wanted("downloads")) {
            downloadsSection(setting, io, downloadOrigin);
        }
        if (wanted("held")) {
            // Two descriptors a connection in a proxy, and a few of its own.
            const int count = static_cast<int>(std::min<rlim_t>(10000, (hardLimit - 200) / 2));
            heldSection(setting, io, echo, count);
        }
        if (wanted("look-ups")) {
            lookupsSection(setting, io, echo);
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "core-load: %s\n", error.what());
        return 1;
    }
}
