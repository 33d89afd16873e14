// The core after a change of the network under it: its link down and up, its
// address changed. The core runs in the client namespace of a TestNetwork and
// reaches the relay (the local service's, in the test's own namespace) at a
// host of the hosts namespace, through a forwarder of the test's that bridges
// the two. Each case holds a relayed connection open and silent before the
// change, then changes the client side's network, and wants that connection
// closed by the core, the core's fresh word on the relay ("network changed",
// then "relay up"), and a new connection through the core working, all within
// 2 s of the network being back.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/test_core_support.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/TestNetwork.h"

namespace kestrix::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kBackWithin = 2s;

sockaddr_in addressOf(const std::string& host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    return address;
}

int listenOn(const std::string& host) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = addressOf(host, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0) {
        throw std::runtime_error("cannot listen on " + host + ": " + std::strerror(errno));
    }
    return fd;
}

int portOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

bool sendAll(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

bool receiveExactly(int fd, std::size_t count) {
    std::vector<char> buffer(count);
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::recv(fd, buffer.data() + got, count - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return buffer[1] == 0 || count == 2;
}

// Listens at a host of the hosts namespace; each connection goes on to
// 127.0.0.1:`port` of the test's own namespace, byte for byte.
class Bridge {
public:
    Bridge(const TestNetwork& network, int port) : port_(port) {
        network.runInHosts([this] { listener_ = listenOn(TestNetwork::host(0)); });
        accepting_ = std::thread([this] { accept(); });
    }
    ~Bridge() {
        ::shutdown(listener_, SHUT_RDWR);
        accepting_.join();
        {
            std::lock_guard lock(mutex_);
            for (const int fd : fds_) {
                ::shutdown(fd, SHUT_RDWR);
            }
        }
        for (auto& pump : pumps_) {
            pump.join();
        }
        for (const int fd : fds_) {
            ::close(fd);
        }
        ::close(listener_);
    }
    int port() const { return portOf(listener_); }

private:
    void accept() {
        for (;;) {
            const int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (in < 0) {
                return;
            }
            const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in relay = addressOf("127.0.0.1", port_);
            std::lock_guard lock(mutex_);
            fds_.push_back(in);
            fds_.push_back(out);
            if (::connect(out, reinterpret_cast<const sockaddr*>(&relay), sizeof relay) != 0) {
                ::shutdown(in, SHUT_RDWR);
                continue;
            }
            pumps_.emplace_back([in, out] { pump(in, out); });
            pumps_.emplace_back([in, out] { pump(out, in); });
        }
    }
    static void pump(int from, int to) {
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            if (n <= 0 || !sendAll(to, std::string(buffer, static_cast<std::size_t>(n)))) {
                break;
            }
        }
        ::shutdown(to, SHUT_WR);
    }

    int port_;
    int listener_ = -1;
    std::thread accepting_;
    std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> pumps_;
};

struct Change {
    const char* name;
    // The client namespace's network goes away (empty: it never does) and
    // comes back, as `ip` commands there.
    std::vector<std::vector<std::string>> away;
    std::vector<std::vector<std::string>> back;
};

void PrintTo(const Change& change, std::ostream* out) {
    *out << change.name;
}

class NetworkChangeTest : public ::testing::TestWithParam<Change> {
protected:
    void SetUp() override {
        if (!programExists("curl")) {
            GTEST_SKIP() << "curl is not installed";
        }
        std::string why;
        network_ = TestNetwork::create(1, why);
        if (!network_) {
            GTEST_SKIP() << "no network namespaces here: " << why;
        }
        service_ = std::make_unique<DevService>(std::nullopt, DevService::Relay::On);
        service_->registerOnNode(kDevice);
        page_ = std::make_unique<PageServer>("127.0.0.2");
        resources_ = std::make_unique<CoreResources>(service_->caFile());
        bridge_ = std::make_unique<Bridge>(*network_, service_->relayPort());
        silent_ = listenOn("127.0.0.2");

        CoreRecord record;
        record.localPort = freePort();
        record.remoteAddr = TestNetwork::host(0);
        record.remotePort = bridge_->port();
        // The relay's certificate names 127.0.0.1, wherever it is reached.
        record.sni = "127.0.0.1";
        record.password = kDevice;
        record.resources = resources_->path();
        localPort_ = record.localPort;
        writeCoreConfig(dir_.path() / "config.json", record.json(), ConfigForm::Json);
        core_ = std::make_unique<CoreProcess>(clientCoreArgv(), service_->deployFolder().string(),
                                              "debug", std::map<std::string, std::string>{},
                                              std::chrono::seconds(10));
    }
    void TearDown() override {
        for (const int fd : held_) {
            ::close(fd);
        }
        core_.reset();
        if (silent_ >= 0) {
            ::close(silent_);
        }
        bridge_.reset();
    }

    std::vector<std::string> clientCoreArgv() const {
        auto argv = network_->inClient(
            {test::paths::coreBin, "-config", (dir_.path() / "config.json").string()});
        argv[0] = "/usr/sbin/ip";
        return argv;
    }

    void ip(const std::vector<std::string>& args) {
        auto argv = network_->inClient(args);
        argv.insert(argv.begin() + 4, "ip");
        const RunResult result = runProgram(argv, {}, 10s);
        ASSERT_EQ(result.status, 0) << result.output;
    }

    // A SOCKS5 connection through the core to the silent destination, made
    // in the client namespace; it is carried once the reply comes.
    int heldConnection() {
        int fd = -1;
        network_->runInClient([&] { fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
        held_.push_back(fd);
        const sockaddr_in core = addressOf("127.0.0.1", localPort_);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&core), sizeof core) != 0) {
            throw std::runtime_error(std::string("cannot reach the core: ") + std::strerror(errno));
        }
        const sockaddr_in silent = addressOf("127.0.0.2", portOf(silent_));
        std::string request = {5, 1, 0};
        request += std::string{5, 1, 0, 1};
        request.append(reinterpret_cast<const char*>(&silent.sin_addr), 4);
        request.append(reinterpret_cast<const char*>(&silent.sin_port), 2);
        if (!sendAll(fd, request) || !receiveExactly(fd, 2) || !receiveExactly(fd, 10)) {
            throw std::runtime_error("the core did not carry the held connection");
        }
        return fd;
    }

    // Whether the core closes `fd` (its end read, or a reset) within `limit`.
    static bool closedWithin(int fd, std::chrono::seconds limit) {
        timeval timeout{static_cast<time_t>(limit.count()), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    // A fetch that the core carries on a connection of the old network
    // before it has seen the change waits out its limit; the next gets
    // through.
    bool fetched() {
        const RunResult result =
            runProgram(network_->inClient({"curl", "-sS", "--max-time", "1", "-x",
                                           "socks5h://127.0.0.1:" + std::to_string(localPort_),
                                           page_->url("/page")}),
                       {}, 10s);
        return result.status == 0 && result.output == PageServer::kPageText;
    }

    static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    static constexpr const char* kDevice = "dev-network-change";
    std::unique_ptr<TestNetwork> network_;
    std::unique_ptr<DevService> service_;
    std::unique_ptr<PageServer> page_;
    std::unique_ptr<CoreResources> resources_;
    std::unique_ptr<Bridge> bridge_;
    std::unique_ptr<CoreProcess> core_;
    TempDir dir_;
    int silent_ = -1;
    int localPort_ = 0;
    std::vector<int> held_;
};

TEST_P(NetworkChangeTest, Core_AfterTheChangeDropsItsQuietConnectionsAndWorksWithin2s) {
    const Change& change = GetParam();
    ASSERT_TRUE(waitFor([&] { return core_->standardOutput() == "ready\nrelay up\n"; }, 5s))
        << core_->standardOutput() << core_->output();
    ASSERT_TRUE(fetched()) << core_->output();
    const int held = heldConnection();
    // Quiet for longer than the core leaves a connection that carries data.
    std::this_thread::sleep_for(1200ms);

    for (const auto& step : change.away) {
        ip(step);
    }
    if (!change.away.empty()) {
        EXPECT_TRUE(closedWithin(held, 3s)) << "the quiet relayed connection stayed open";
        ASSERT_TRUE(waitFor(
            [&] { return core_->standardOutput().find("network changed") != std::string::npos; },
            3s))
            << core_->output();
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(core_->standardOutput().find("relay down"), std::string::npos)
            << "a machine offline is no relay's fault";
    }
    const std::size_t before = core_->standardOutput().size();
    for (const auto& step : change.back) {
        ip(step);
    }
    const auto back = std::chrono::steady_clock::now();
    bool worked = false;
    while (!worked && std::chrono::steady_clock::now() - back < kBackWithin) {
        worked = fetched();
    }
    const auto paged = std::chrono::steady_clock::now() - back;
    EXPECT_TRUE(worked) << "no page through the core within 2 s of the network being back\n"
                        << core_->output();
    // The core asked the relay again and said so at once.
    const auto asked = [&] {
        const std::string since = core_->standardOutput().substr(before);
        const auto changed = since.find("network changed\n");
        return changed != std::string::npos &&
               since.find("relay up\n", changed) != std::string::npos;
    };
    EXPECT_TRUE(waitFor(asked, std::chrono::duration_cast<std::chrono::milliseconds>(
                                   kBackWithin - (std::chrono::steady_clock::now() - back))))
        << core_->standardOutput().substr(before);
    const auto told = std::chrono::steady_clock::now() - back;
    std::cout << change.name << ": a page through the core "
              << std::chrono::duration_cast<std::chrono::milliseconds>(paged).count()
              << " ms after the network was back, \"relay up\" after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(told).count() << " ms\n";
    if (change.away.empty()) {
        EXPECT_TRUE(closedWithin(held, 2s)) << "the quiet relayed connection stayed open";
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, NetworkChangeTest,
                         ::testing::Values(Change{"LinkDownAndUp",
                                                  {{"link", "set", "veth0", "down"}},
                                                  {{"link", "set", "veth0", "up"}}},
                                           Change{
                                               "AddressChanged",
                                               {},
                                               {{"addr", "del", "192.0.2.1/24", "dev", "veth0"},
                                                {"addr", "add", "192.0.2.9/24", "dev", "veth0"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrix::test
