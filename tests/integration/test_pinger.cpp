// The real pinger: ICMP to loopback and to test hosts in network namespaces
// answered by tests/support/echo_responder, and the TCP-connect method
// against listening and closed ports.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "src/config/Pinger.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/Processes.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestNetwork.h"
#include "tests/support/TimeScale.h"
#include "tests/unit/test_config_support.h"

// Every socket of this test program is made here. While `watchSockets` is
// set, each one is checked the moment it exists: another thread of the
// client could start a child program at that very moment, so a socket must be
// close-on-exec from its first instant, not from a later fcntl.
namespace {
std::atomic<bool> watchSockets{false};
std::atomic<int> socketsMade{0};
std::atomic<int> socketsOpenToChildren{0};
}  // namespace

extern "C" int socket(int domain, int type, int protocol) noexcept {
    const int fd = static_cast<int>(::syscall(SYS_socket, domain, type, protocol));
    if (fd >= 0 && watchSockets) {
        ++socketsMade;
        if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
            ++socketsOpenToChildren;
        }
    }
    return fd;
}

namespace kestrix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::scaled;
using test::TestNetwork;

constexpr auto kTimeout = scaled(2000ms);
constexpr int kTries = 3;

struct Outcome {
    std::vector<PingReply> replies;
    Clock::duration elapsed{};
    std::optional<PingMethod> method;
};

Outcome pingNow(SystemPinger& pinger, const std::vector<PingTarget>& targets,
                std::chrono::milliseconds timeout = kTimeout) {
    Outcome outcome;
    const auto start = Clock::now();
    outcome.replies = pinger.ping(targets, timeout, kTries);
    outcome.elapsed = Clock::now() - start;
    outcome.method = pinger.lastMethod();
    return outcome;
}

std::vector<PingTarget> targetsFor(const std::vector<std::string>& addresses) {
    std::vector<PingTarget> targets;
    for (const auto& address : addresses) {
        targets.push_back({address, std::nullopt});
    }
    return targets;
}

std::vector<std::string> addressesOf(const std::vector<PingReply>& replies) {
    std::vector<std::string> addresses;
    for (const auto& reply : replies) {
        addresses.push_back(reply.address);
    }
    return addresses;
}

std::vector<std::string> fastestFirst(std::vector<PingReply> replies) {
    std::stable_sort(replies.begin(), replies.end(),
                     [](const PingReply& a, const PingReply& b) { return a.time < b.time; });
    return addressesOf(replies);
}

std::chrono::milliseconds timeOf(const std::vector<PingReply>& replies,
                                 const std::string& address) {
    for (const auto& reply : replies) {
        if (reply.address == address) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(reply.time);
        }
    }
    return -1ms;
}

// ---------------------------------------------------------------------------
// ICMP, once for each Unix method.

class IcmpPinger : public ::testing::TestWithParam<PingMethod> {
protected:
    std::string methodName() const { return std::string(platform::pingMethodName(GetParam())); }
};

TEST_P(IcmpPinger, Loopback_EveryAddressAnswersInTargetOrderWithoutWaitingForTheTimeout) {
    SystemPinger pinger({GetParam()});
    const std::vector<std::string> addresses = {"127.0.0.1", "127.0.0.5", "127.0.0.2",
                                                "127.0.0.9", "127.0.0.3", "127.0.0.4"};
    const Outcome outcome = pingNow(pinger, targetsFor(addresses));
    if (!outcome.method) {
        GTEST_SKIP() << "cannot open an " << methodName() << " here ("
                     << (GetParam() == PingMethod::IcmpRaw
                             ? "needs root or CAP_NET_RAW"
                             : "net.ipv4.ping_group_range leaves out this user's groups")
                     << "); the namespace tests cover it where they can run";
    }
    EXPECT_EQ(addressesOf(outcome.replies), addresses);
    for (const auto& reply : outcome.replies) {
        EXPECT_LT(reply.time, scaled(100ms)) << reply.address;
    }
    EXPECT_LT(outcome.elapsed, scaled(500ms));
}

// Network namespaces, a responder and the method made available in the
// client namespace; skipped with the reason where that is impossible.
class NamespacePing : public IcmpPinger {
protected:
    void SetUp() override {
        std::string why;
        network_ = TestNetwork::create(8, why);
        if (!network_) {
            GTEST_SKIP() << "cannot make network namespaces here (needs root and iproute2): "
                         << why;
        }
        if (GetParam() == PingMethod::IcmpDatagram && !network_->allowDatagramIcmpInClient()) {
            GTEST_SKIP() << "cannot allow unprivileged ICMP in the client namespace";
        }
    }

    // Hosts 0..6: answers after kFast, kMiddle and kSlow; one that never
    // answers; one that answers only the third try of each operation, after
    // kThird; two that answer with a wrong payload token or a wrong sequence
    // number.
    static constexpr auto kFast = scaled(5ms), kMiddle = scaled(40ms), kThird = scaled(110ms),
                          kSlow = scaled(200ms);

    void startResponder() {
        log_ = std::make_unique<test::TempDir>();
        const std::string logFile = (log_->path() / "responder.log").string();
        const auto after = [](std::chrono::milliseconds delay) {
            return ":" + std::to_string(delay.count());
        };
        responder_ = std::make_unique<test::ChildProcess>(
            network_->inHosts(
                {test::paths::echoResponder, "--exit-after", "120",
                 TestNetwork::host(0) + after(kFast), TestNetwork::host(1) + after(kMiddle),
                 TestNetwork::host(2) + after(kSlow),
                 TestNetwork::host(4) + after(kThird) + ":third",
                 TestNetwork::host(5) + ":1:badtoken", TestNetwork::host(6) + ":1:badseq"}),
            std::map<std::string, std::string>{}, logFile);
        ASSERT_TRUE(test::waitFor(
            [&] { return test::readFile(logFile).find("ready") != std::string::npos; }, 10s))
            << test::readFile(logFile);
    }

    Outcome pingInClient(const std::vector<std::string>& addresses) {
        Outcome outcome;
        network_->runInClient([&] {
            SystemPinger pinger({GetParam()});
            outcome = pingNow(pinger, targetsFor(addresses));
        });
        return outcome;
    }

    std::unique_ptr<TestNetwork> network_;
    std::unique_ptr<test::TempDir> log_;
    std::unique_ptr<test::ChildProcess> responder_;  // goes before the network
};

TEST_P(NamespacePing, MixedHosts_OrderAndOmissionsRightAndNeverPastTheTimeout) {
    startResponder();
    const std::string fast = TestNetwork::host(0), middle = TestNetwork::host(1),
                      slow = TestNetwork::host(2), silent = TestNetwork::host(3),
                      third = TestNetwork::host(4), badToken = TestNetwork::host(5),
                      badSeq = TestNetwork::host(6);
    const Outcome outcome = pingInClient({slow, badToken, fast, silent, middle, badSeq, third});
    ASSERT_EQ(outcome.method, GetParam());

    EXPECT_EQ(addressesOf(outcome.replies), (std::vector<std::string>{slow, fast, middle, third}));
    EXPECT_EQ(fastestFirst(outcome.replies), (std::vector<std::string>{fast, middle, third, slow}));
    // Each time runs from the request it answers: the third try for `third`.
    for (const auto& [address, delay] :
         std::vector<std::pair<std::string, std::chrono::milliseconds>>{
             {fast, kFast}, {middle, kMiddle}, {third, kThird}, {slow, kSlow}}) {
        EXPECT_GE(timeOf(outcome.replies, address), delay - 1ms) << address;
        EXPECT_LT(timeOf(outcome.replies, address), delay + scaled(60ms)) << address;
    }
    EXPECT_GE(outcome.elapsed, kTimeout - 50ms);
    EXPECT_LT(outcome.elapsed, kTimeout + scaled(150ms));
}

TEST_P(NamespacePing, AllAnswer_ReturnsSoonAfterTheSlowestHost) {
    startResponder();
    const Outcome outcome =
        pingInClient({TestNetwork::host(2), TestNetwork::host(0), TestNetwork::host(1)});
    ASSERT_EQ(outcome.method, GetParam());
    EXPECT_EQ(outcome.replies.size(), 3u);
    EXPECT_GE(outcome.elapsed, kSlow - 1ms);
    EXPECT_LT(outcome.elapsed, kSlow + scaled(240ms));
}

TEST_P(NamespacePing, AnswerOnTheThirdTry_RepeatsOnlyToSilentHostsAndReturnsThen) {
    startResponder();
    const Outcome outcome = pingInClient({TestNetwork::host(4), TestNetwork::host(0)});
    ASSERT_EQ(outcome.method, GetParam());
    EXPECT_EQ(addressesOf(outcome.replies),
              (std::vector<std::string>{TestNetwork::host(4), TestNetwork::host(0)}));
    // The third round starts two thirds into the time-out.
    const auto thirdRound = kTimeout * 2 / 3;
    EXPECT_GE(outcome.elapsed, thirdRound + kThird - 1ms);
    EXPECT_LT(outcome.elapsed, thirdRound + kThird + scaled(250ms));
}

INSTANTIATE_TEST_SUITE_P(Methods, IcmpPinger,
                         ::testing::Values(PingMethod::IcmpDatagram, PingMethod::IcmpRaw),
                         [](const auto& info) {
                             return info.param == PingMethod::IcmpDatagram ? "Datagram" : "Raw";
                         });
INSTANTIATE_TEST_SUITE_P(Methods, NamespacePing,
                         ::testing::Values(PingMethod::IcmpDatagram, PingMethod::IcmpRaw),
                         [](const auto& info) {
                             return info.param == PingMethod::IcmpDatagram ? "Datagram" : "Raw";
                         });

// ---------------------------------------------------------------------------
// TCP connect time.

// A TCP socket bound to a free port of `address`; listening when asked.
class TcpPort {
public:
    TcpPort(int family, const std::string& address, bool listening) {
        fd_ = ::socket(family, SOCK_STREAM, 0);
        sockaddr_storage storage{};
        socklen_t size = 0;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
            size = sizeof(sockaddr_in);
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
            size = sizeof(sockaddr_in6);
        }
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), size) == 0 &&
              (!listening || ::listen(fd_, 16) == 0) &&
              ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &size) == 0;
        port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    }
    ~TcpPort() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::uint16_t port_ = 0;
};

TEST(TcpConnectPinger, Loopback_ListeningPortsAnswerAndClosedOnesDoNot) {
    const TcpPort open4(AF_INET, "127.0.0.1", true);
    const TcpPort closed4(AF_INET, "127.0.0.1", false);  // bound, not listening: refused
    const TcpPort open6(AF_INET6, "::1", true);
    ASSERT_TRUE(open4.ok() && closed4.ok());

    std::vector<PingTarget> targets = {{"127.0.0.1", closed4.port()},
                                       {"127.0.0.1", open4.port()},
                                       {"127.0.0.1", std::nullopt},
                                       {"not-an-address", open4.port()}};
    std::vector<std::string> expected = {"127.0.0.1"};
    if (open6.ok()) {
        targets.push_back({"::1", open6.port()});
        expected.push_back("::1");
    }
    // Off Windows the ICMP facility of Windows is missing: the next one runs.
    SystemPinger pinger({PingMethod::IcmpWindows, PingMethod::TcpConnect});
    const Outcome outcome = pingNow(pinger, targets);

    EXPECT_EQ(outcome.method, PingMethod::TcpConnect);
    EXPECT_EQ(addressesOf(outcome.replies), expected);
    if (!outcome.replies.empty()) {
        EXPECT_LT(outcome.replies[0].time, scaled(100ms));
    }
    EXPECT_LT(outcome.elapsed, scaled(500ms));
}

TEST(TcpConnectPinger, SilentHost_GivesUpAtTheTimeout) {
    std::string why;
    const auto network = TestNetwork::create(1, why);
    if (!network) {
        GTEST_SKIP() << "cannot make network namespaces here (needs root and iproute2): " << why;
    }
    // Not scaled: the kernel gives up on an address that nobody claims after
    // 3 s, and the host must stay silent until the time-out.
    constexpr auto kSilentTimeout = 2000ms;
    std::unique_ptr<TcpPort> listening;
    std::unique_ptr<TcpPort> closed;
    network->runInHosts([&] {
        listening = std::make_unique<TcpPort>(AF_INET, TestNetwork::host(0), true);
        closed = std::make_unique<TcpPort>(AF_INET, TestNetwork::host(0), false);
    });
    ASSERT_TRUE(listening->ok() && closed->ok());

    Outcome outcome;
    network->runInClient([&] {
        SystemPinger pinger({PingMethod::TcpConnect});
        outcome = pingNow(pinger,
                          {{TestNetwork::vacantAddress(), listening->port()},
                           {TestNetwork::host(0), closed->port()},
                           {TestNetwork::host(0), listening->port()}},
                          kSilentTimeout);
    });
    EXPECT_EQ(addressesOf(outcome.replies), (std::vector<std::string>{TestNetwork::host(0)}));
    EXPECT_GE(outcome.elapsed, kSilentTimeout - 50ms);
    EXPECT_LT(outcome.elapsed, kSilentTimeout + scaled(150ms));
}

// The core and the helper programs are started while a ping may be under way
// on another thread: whenever one starts, it must not inherit a socket of
// the pinger.
TEST(PingerSockets, NoChildProgramInheritsThem) {
    const TcpPort listening(AF_INET, "127.0.0.1", true);
    ASSERT_TRUE(listening.ok());
    int methodsOpened = 0;
    for (const PingMethod method : platform::pingMethods()) {
        SCOPED_TRACE(std::string(platform::pingMethodName(method)));
        socketsMade = 0;
        socketsOpenToChildren = 0;
        watchSockets = true;
        const auto replies =
            platform::pingWith(method, {{"127.0.0.1", listening.port()}}, kTimeout, 1);
        watchSockets = false;
        if (!replies) {
            continue;  // this method's facility cannot be opened here
        }
        ++methodsOpened;
        EXPECT_GT(socketsMade, 0);
        EXPECT_EQ(socketsOpenToChildren, 0);
    }
    EXPECT_GT(methodsOpened, 0);
}

// ---------------------------------------------------------------------------
// The catalogue with the real pinger.

TEST(CatalogueWithRealPinger, LoopbackNodes_FiveRecommendedAndTheFileWritten) {
    test::CatalogueFixture fixture;
    Config::setPinger(nullptr);
    // Each node's port listens, so that the TCP fallback finds them too
    // where no ICMP socket can be opened.
    std::vector<std::unique_ptr<TcpPort>> ports;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (int id = 1; id <= 8; ++id) {
        const std::string ip = "127.0.0." + std::to_string(id + 1);
        ports.push_back(std::make_unique<TcpPort>(AF_INET, ip, true));
        ASSERT_TRUE(ports.back()->ok());
        list.push_back(test::makeNode(id, "Japan", ip, ports.back()->port()));
    }
    list.push_back(test::makeNode(9, "Japan", std::nullopt));

    const auto start = Clock::now();
    Config::setup_nodes(list, false);
    const auto elapsed = Clock::now() - start;

    EXPECT_EQ(Config::recommend.size(), 5u);
    EXPECT_EQ(Config::current_node, Config::recommend.front());
    EXPECT_TRUE(std::filesystem::exists(Settings::VPN_CONFIG_PATH));
    // Well within the catalogue's time-out of 2 s.
    EXPECT_LT(elapsed, std::min<Clock::duration>(scaled(500ms), 1500ms));
}

}  // namespace
}  // namespace kestrix
