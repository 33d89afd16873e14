// The core's name look-ups and its UDP association against a name server of
// the test's own (test_name_server.h).
//
// Routing as in test_core_support.h: names under ".cn" go direct, 127.0.0.2
// through the relay.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/test_core_clients.h"
#include "tests/integration/test_core_support.h"
#include "tests/integration/test_name_server.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/OwnNamespaces.h"

namespace kestrix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The address sanitizer holds freed memory back: resident memory says
// nothing there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryMeasured = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif
#else
constexpr bool kMemoryMeasured = true;
#endif

// Echoes datagrams on 127.0.0.1 and remembers who sent the last.
class RecordingUdpEcho {
public:
    RecordingUdpEcho() : socket_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] {
            std::array<char, 65536> buffer;
            while (!stop_) {
                if (!readable(socket_.native_handle(), 100ms)) {
                    continue;
                }
                asio::ip::udp::endpoint from;
                std::error_code error;
                const auto n = socket_.receive_from(asio::buffer(buffer), from, 0, error);
                if (error) {
                    continue;
                }
                {
                    const std::lock_guard lock(mutex_);
                    last_ = from;
                    ++received_;
                }
                socket_.send_to(asio::buffer(buffer.data(), n), from, 0, error);
            }
        });
    }
    ~RecordingUdpEcho() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return socket_.local_endpoint().port(); }
    asio::ip::udp::endpoint lastSender() {
        const std::lock_guard lock(mutex_);
        return last_;
    }
    int received() {
        const std::lock_guard lock(mutex_);
        return received_;
    }

private:
    asio::io_context io_;
    asio::ip::udp::socket socket_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    asio::ip::udp::endpoint last_;
    int received_ = 0;
    std::thread thread_;
};

class CoreNamesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!inNamespacesOfOurOwn()) {
            return;
        }
        resolvConf_ = new ResolvConfOfOurOwn;
        if (!resolvConf_->ok()) {
            return;
        }
        names_ = new NameServer;
        service_ = new DevService(std::nullopt, DevService::Relay::On);
        publicPage_ = new PageServer("127.0.0.2");
        privatePage_ = new PageServer("127.0.0.1");
        resources_ = new CoreResources(service_->caFile());
        service_->registerOnNode("dev-names");
    }
    static void TearDownTestSuite() {
        delete resources_;
        delete privatePage_;
        delete publicPage_;
        delete service_;
        delete names_;
        delete resolvConf_;
    }
    void SetUp() override {
        if (!inNamespacesOfOurOwn()) {
            GTEST_SKIP() << "not in namespaces of its own: the name server and resolv.conf would "
                            "be the machine's";
        }
        ASSERT_TRUE(resolvConf_->ok())
            << "cannot bind a resolv.conf of the test's own or hide /run: " << std::strerror(errno);
        if (!programExists("curl")) {
            GTEST_SKIP() << "curl is not installed";
        }
        names_->setMode(NameServer::Mode::Answer);
    }

    std::unique_ptr<CoreProcess> startCore(CoreRecord r = {}) {
        r.localPort = freePort();
        r.remotePort = service_->relayPort();
        r.password = "dev-names";
        r.resources = resources_->path();
        localPort_ = r.localPort;
        const auto file = dir_.path() / ("config-" + std::to_string(++configs_) + ".json");
        writeCoreConfig(file, r.json(), ConfigForm::Json);
        return std::make_unique<CoreProcess>(file, *service_);
    }
    Fetch fetch(const std::string& url) {
        return curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(localPort_), url});
    }

    static ResolvConfOfOurOwn* resolvConf_;
    static NameServer* names_;
    static DevService* service_;
    static PageServer* publicPage_;
    static PageServer* privatePage_;
    static CoreResources* resources_;
    TempDir dir_;
    int configs_ = 0;
    int localPort_ = 0;
};

ResolvConfOfOurOwn* CoreNamesTest::resolvConf_ = nullptr;
NameServer* CoreNamesTest::names_ = nullptr;
DevService* CoreNamesTest::service_ = nullptr;
PageServer* CoreNamesTest::publicPage_ = nullptr;
PageServer* CoreNamesTest::privatePage_ = nullptr;
CoreResources* CoreNamesTest::resources_ = nullptr;

// A SOCKS5 CONNECT to a host name, sent without waiting for the reply.
void askForName(RawConnection& connection, const std::string& host, int port) {
    connection.send(std::string("\x05\x01\x00", 3));
    ASSERT_EQ(connection.receiveExactly(2), std::string("\x05\x00", 2));
    std::string request("\x05\x01\x00\x03", 4);
    request += static_cast<char>(host.size());
    request += host;
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    connection.send(request);
}

// Names whose name server never answers are still being looked up while
// relayed connections, and direct ones to an address, come and go.
TEST_F(CoreNamesTest, SilentNames_HoldUpNeitherRelayedConnectionsNorDirectOnesToAnAddress) {
    names_->setMode(NameServer::Mode::Silent);
    const auto core = startCore();
    std::vector<std::unique_ptr<RawConnection>> waiting;
    for (int n = 0; n < 3; ++n) {
        waiting.push_back(std::make_unique<RawConnection>(localPort_, 200ms));
        askForName(*waiting.back(), "dead" + std::to_string(n) + ".cn", 80);
    }
    ASSERT_TRUE(waitFor([&] { return names_->queriesEndingIn(".cn") >= 1; }, 5s))
        << "the core did not ask for a silent name";

    const std::string page = PageServer::kPageText;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(fetch(publicPage_->url("/page")).output, page) << "through the relay";
        EXPECT_EQ(fetch(privatePage_->url("/page")).output, page) << "direct to 127.0.0.1";
    }
    for (auto& connection : waiting) {
        EXPECT_EQ(connection->receiveExactly(10), "")
            << "a look-up of a silent name ended before the other connections were served";
    }
}

// The relay named by a host name: looked up once for every connection
// through it, while it answers.
TEST_F(CoreNamesTest, RelayByName_IsLookedUpOnceWhileItAnswers) {
    CoreRecord r;
    r.remoteAddr = "relay.cn";
    r.sni = "127.0.0.1";
    const auto core = startCore(r);
    for (int n = 0; n < 5; ++n) {
        ASSERT_EQ(fetch(publicPage_->url("/page")).output, PageServer::kPageText) << n;
    }
    EXPECT_EQ(names_->aQueries("relay.cn"), 1);
}

// Datagrams to one name, and a burst of them: one query; names under
// .localhost, for datagrams and connections alike: none, and loopback.
TEST_F(CoreNamesTest, DatagramsToOneName_MakeOneQueryAndLocalhostNamesNone) {
    const auto core = startCore();
    RecordingUdpEcho echo;
    UdpThroughCore udp(localPort_, true);
    constexpr int kDatagrams = 200;
    for (int n = 0; n < kDatagrams; ++n) {
        udp.send("echo.cn", echo.port(), "datagram " + std::to_string(n));
    }
    int answers = 0;
    while (udp.receive(2s)) {
        ++answers;
    }
    EXPECT_EQ(answers, kDatagrams);
    EXPECT_EQ(names_->aQueries("echo.cn"), 1);

    udp.send("app.localhost", echo.port(), "to localhost");
    EXPECT_EQ(udp.receive(), "to localhost");
    EXPECT_EQ(fetch(privatePage_->url("/page", "web.app.localhost")).output, PageServer::kPageText);
    EXPECT_EQ(names_->queriesEndingIn("localhost"), 0);
}

// Against a silent name server, what waits on the look-up is bounded: the
// rest is dropped and counted in the log, and the association serves on.
TEST_F(CoreNamesTest, DatagramsWaitingOnASilentName_AreBoundedAndCounted) {
    names_->setMode(NameServer::Mode::Silent);
    const auto core = startCore();
    RecordingUdpEcho echo;
    UdpThroughCore udp(localPort_, true);
    const long before = core->residentKiB();
    const std::string payload(60'000, 'x');
    for (int n = 0; n < 2'000; ++n) {
        udp.send("silent.cn", 9, payload);
        if (n % 20 == 19) {
            std::this_thread::sleep_for(1ms);
        }
    }
    udp.send("127.0.0.1", echo.port(), "still served");
    EXPECT_EQ(udp.receive(), "still served");
    const std::regex counted(R"(UDP to names still being looked up: (\d+) datagrams)");
    ASSERT_TRUE(waitFor([&] { return std::regex_search(core->output(), counted); }, 5s))
        << core->output();
    if (kMemoryMeasured) {
        EXPECT_LT(core->residentKiB() - before, 32 * 1024) << "KiB more than before the datagrams";
    }
    EXPECT_EQ(names_->aQueries("silent.cn"), 1);
}

// A stranger is not heard: neither one that sends to the association's
// port before the client, nor one that sends to the core's direct socket.
TEST_F(CoreNamesTest, UdpAssociation_HearsOnlyTheClientAndWhomItSentTo) {
    const auto core = startCore();
    RecordingUdpEcho echo;
    const struct {
        const char* name;
        bool nameOwnEndpoint;
        const char* strangerAddress;
    } cases[] = {
        {"the client named its endpoint, a stranger on its address", true, "127.0.0.1"},
        {"the client named none, a stranger on another address", false, "127.0.0.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UdpThroughCore udp(localPort_, c.nameOwnEndpoint);
        asio::io_context io;
        asio::ip::udp::socket stranger(io, {asio::ip::make_address(c.strangerAddress), 0});
        const int echoedBefore = echo.received();
        stranger.send_to(asio::buffer(UdpThroughCore::datagram("127.0.0.1", echo.port(), "x")),
                         udp.association());
        EXPECT_FALSE(readable(stranger.native_handle(), 500ms)) << "the stranger got an answer";
        EXPECT_EQ(echo.received(), echoedBefore) << "the stranger's datagram went out";

        udp.send("127.0.0.1", echo.port(), "from the client");
        ASSERT_EQ(udp.receive(), "from the client");
        // The core's direct socket, as the echo server saw it.
        const auto direct = echo.lastSender();
        EXPECT_TRUE(direct.address().is_loopback()) << direct.address().to_string();
        stranger.send_to(asio::buffer(std::string("unasked")), direct);
        EXPECT_EQ(udp.receive(500ms), std::nullopt) << "an answer from an endpoint not sent to";
    }
}

// The local service's relay carries loopback only and tells so without a
// look-up: a name it is handed, for a connection or a datagram, is refused
// as it is, though the name server would have named 127.0.0.1.
TEST_F(CoreNamesTest, LocalRelay_RefusesNamesWithoutALookup) {
    const auto core = startCore();
    const auto fetched = fetch(privatePage_->url("/page", "elsewhere.test"));
    EXPECT_NE(fetched.output, PageServer::kPageText);
    RecordingUdpEcho echo;
    UdpThroughCore udp(localPort_, true);
    udp.send("udp-elsewhere.test", echo.port(), "through the relay");
    EXPECT_EQ(udp.receive(1s), std::nullopt);
    EXPECT_EQ(echo.received(), 0);
    EXPECT_EQ(names_->queriesEndingIn("elsewhere.test"), 0);
    EXPECT_NE(service_->output().find("relay: refused elsewhere.test:"), std::string::npos)
        << service_->output();
}

// The Windows core, of the Windows build that scripts/test names to this
// one, under Wine in a prefix of this build folder's own: its look-ups go to
// the same name server, and its UDP association reads its sockets the
// Windows way.
TEST_F(CoreNamesTest, WindowsCoreUnderWine_LooksNamesUpOnceAndHearsOnlyWhomItSentTo) {
    if (std::string(paths::windowsDist).empty()) {
        GTEST_SKIP() << "no Windows build named (KESTRIX_WINDOWS_DIST; scripts/test names it)";
    }
    WineCore wine;
    prepareWineCore(paths::windowsDist, paths::sourceDir,
                    std::string(paths::binaryDir) + "/names-wine/prefix", wine);
    if (HasFatalFailure()) {
        return;
    }

    CoreRecord r;
    r.localPort = freePort();
    r.remotePort = service_->relayPort();
    r.password = "dev-names";
    r.resources = onDriveZ(resources_->path());
    localPort_ = r.localPort;
    const auto file = dir_.path() / "windows.txt";
    writeCoreConfig(file, r.json(), ConfigForm::Cipher);
    CoreProcess core(wine.command({"-config", onDriveZ(file)}),
                     onDriveZ(service_->deployFolder()), "debug", wine.env,
                     std::chrono::seconds(60));

    RecordingUdpEcho echo;
    UdpThroughCore udp(localPort_, true);
    constexpr int kDatagrams = 50;
    for (int n = 0; n < kDatagrams; ++n) {
        udp.send("wine-echo.cn", echo.port(), "datagram " + std::to_string(n));
    }
    int answers = 0;
    while (udp.receive(2s)) {
        ++answers;
    }
    EXPECT_EQ(answers, kDatagrams) << core.output();
    EXPECT_EQ(names_->aQueries("wine-echo.cn"), 1);
    asio::io_context io;
    asio::ip::udp::socket stranger(io, {asio::ip::make_address("127.0.0.1"), 0});
    stranger.send_to(asio::buffer(std::string("unasked")), echo.lastSender());
    EXPECT_EQ(udp.receive(500ms), std::nullopt) << "an answer from an endpoint not sent to";
    udp.send("127.0.0.1", echo.port(), "still served");
    EXPECT_EQ(udp.receive(), "still served");

    EXPECT_EQ(fetch(privatePage_->url("/page", "web.cn")).output, PageServer::kPageText);
    EXPECT_EQ(fetch(privatePage_->url("/page", "web.app.localhost")).output, PageServer::kPageText);
    EXPECT_EQ(names_->queriesEndingIn("localhost"), 0);
}

}  // namespace
}  // namespace kestrix::test
