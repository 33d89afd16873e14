// The trojan protocol against relays and clients that we did not write:
// the core against Debian's `trojan` server and `v2ray`'s trojan inbound,
// and the clients of both against the local service's relay. Each peer
// runs on loopback with the test's certificates and is stopped with the
// test. See test_core_support.h for how 127.0.0.2 stands in for a public
// address.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/integration/test_core_clients.h"
#include "tests/integration/test_core_support.h"
#include "tests/integration/trojan_peers.h"
#include "tests/support/BuildPaths.h"

namespace kestrix::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSixteenMiB = 16 * 1024 * 1024;

// `bytes` of a pattern sent on `connection` while the same come back from
// an echo server behind it; true when every byte came back in order.
bool echoesWhole(RawConnection& connection, std::size_t bytes) {
    // The 7 and 253 share no factor, so inside a 64 KiB block the values run through 0 to 252
    // before they repeat. The i / 65536 term moves the pattern on by one in each further block:
    // byte 65536 is 64 where i * 7 alone would give 63. Bytes that are lost, doubled or out of
    // order therefore show in the comparison.
    std::string sent(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) {
        sent[i] = static_cast<char>((i * 7 + i / 65536) % 253);
    }
    // Sending has a thread of its own because the echo comes back while the pattern is still going
    // out. If one thread sent everything first, nobody would drain the answer, the socket buffers
    // would fill and both ends would wait for each other. The exception is caught inside the
    // thread because one that left it would end the whole test program.
    std::thread writer([&] {
        try {
            connection.send(sent);
        } catch (const std::exception&) {
            // The reader sees the short answer.
        }
    });
    const std::string received = connection.receiveExactly(bytes);
    // The writer uses `sent` and `connection` by reference, so it has to be finished before this
    // function returns.
    writer.join();
    return received == sent;
}

// v2ray 4.34 writes a trojan UDP datagram whose address and payload pass
// 2048 bytes in a form no other peer reads (measured: 2037 bytes of payload
// to an IPv4 address pass, 2038 do not), so it is tried with the sizes of
// DNS and QUIC.
std::vector<std::size_t> datagramSizes(Peer peer) {
    if (peer == Peer::Trojan) {
        return {1, 1400, 8000};
    }
    return {1, 1400};
}

std::string readHead(RawConnection& connection) {
    return connection.receiveUntil("\r\n\r\n");
}

// Runs a core whose relay is the peer named by the test parameter. The service and the core's
// resources are made once and shared by the tests of both peers, while the folder for
// configurations and bodies belongs to a single test.
class CoreAgainstPeer : public ::testing::TestWithParam<Peer> {
protected:
    static void SetUpTestSuite() {
        service_ = new DevService();
        // The resources are built from the service's CA file, so the service has to exist first.
        // The core can then verify a relay that uses the service's certificates.
        resources_ = new CoreResources(service_->caFile());
    }
    static void TearDownTestSuite() {
        delete resources_;
        delete service_;
    }
    void SetUp() override {
        for (const char* program : {"curl", peerName(GetParam())}) {
            if (!programExists(program)) {
                // A skip in SetUp also keeps the test body from running, so a machine without the
                // peer reports a skip and not a failure.
                GTEST_SKIP() << program << " is not installed";
            }
        }
    }

    // Describes a core that listens on a free local port and uses the relay at `relayPort`. The
    // password is kDevice, so whether the relay knows this device depends on the list its
    // PeerServer was given.
    CoreRecord record(int relayPort, const fs::path& resources) const {
        CoreRecord r;
        r.localPort = freePort();
        r.remotePort = relayPort;
        r.password = kDevice;
        r.resources = resources;
        return r;
    }
    fs::path configFile(const CoreRecord& r) {
        // The counter gives each call a new name, config-1.json and then config-2.json, so several
        // cores in one test do not overwrite each other's configuration.
        const auto file = dir_.path() / ("config-" + std::to_string(++configs_) + ".json");
        writeCoreConfig(file, r.json(), ConfigForm::Json);
        return file;
    }

    static constexpr const char* kDevice = "dev-peer-0001";
    static DevService* service_;
    static CoreResources* resources_;
    TempDir dir_;
    int configs_ = 0;
};

DevService* CoreAgainstPeer::service_ = nullptr;
CoreResources* CoreAgainstPeer::resources_ = nullptr;

// Every way in, 16 MiB each way, byte for byte.
TEST_P(CoreAgainstPeer, CarriesSocksConnectAndPlainHttpWhole) {
    PageServer fallback("127.0.0.1");
    PeerServer relay(GetParam(), *service_, {kDevice}, fallback.port());
    const auto r = record(relay.port(), resources_->path());
    CoreProcess core(configFile(r), *service_, "info");
    EchoServer echo("127.0.0.2");

    {
        SCOPED_TRACE("SOCKS5 CONNECT");
        RawConnection client(r.localPort);
        // Reply 0 is SOCKS5 for success. The assertion ends the test here, since there would be no
        // tunnel to send the pattern through.
        ASSERT_EQ(client.socks("127.0.0.2", echo.port()), 0);
        EXPECT_TRUE(echoesWhole(client, kSixteenMiB)) << core.output();
    }
    {
        SCOPED_TRACE("HTTP CONNECT");
        RawConnection client(r.localPort);
        const std::string authority = "127.0.0.2:" + std::to_string(echo.port());
        client.send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
        // The head has to be taken off the connection before the echo starts, or its bytes would
        // be counted as the beginning of the returned pattern.
        const auto head = readHead(client);
        // rfind with position 0 can match only at the very start, so this asks whether the head
        // begins with the status and does not search the rest.
        ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
        EXPECT_TRUE(echoesWhole(client, kSixteenMiB)) << core.output();
    }
    {
        SCOPED_TRACE("plain HTTP");
        PageServer page("127.0.0.2");
        const auto body = dir_.path() / "body";
        std::string pattern(kSixteenMiB, '\0');
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            // 251 is prime, so the pattern does not line up with blocks of a power of two: byte
            // 65536 is 25, not 0 again.
            pattern[i] = static_cast<char>(i % 251);
        }
        writeFile(body, pattern);
        const auto answer = dir_.path() / "answer";
        const std::string proxy = "http://127.0.0.1:" + std::to_string(r.localPort);
        // The body goes to a file and only the status code to the output, which is why the output
        // can be compared with "200" alone. --data-binary sends the file unchanged and makes the
        // request a POST.
        const auto posted = curl({"--proxy", proxy, "-H", "Content-Type: application/octet-stream",
                                  "--data-binary", "@" + body.string(), "-o", answer.string(), "-w",
                                  "%{http_code}", page.url("/echo")});
        ASSERT_EQ(posted.curlStatus, 0) << posted.output << core.output() << relay.output();
        EXPECT_EQ(posted.output, "200");
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 16 MiB strings when they
        // differ.
        EXPECT_TRUE(readFile(answer) == pattern);
        // The download is checked by its length, 16777216 bytes, and not by its content.
        const auto fetched =
            curl({"--proxy", proxy, "-o", answer.string(), "-w", "%{size_download}",
                  page.url("/bytes?n=" + std::to_string(kSixteenMiB))});
        EXPECT_EQ(fetched.output, std::to_string(kSixteenMiB)) << core.output();
    }
    // Looks through all the core has printed for the three ways in, so a warning in one of them
    // fails the test even if its bytes arrived.
    EXPECT_EQ(core.output().find("warn"), std::string::npos) << core.output();
}

// The hello offers ALPN "h2" and "http/1.1", as curl's does. Whichever the
// relay picks, or none, the core sends trojan after the handshake and no
// HTTP/2, and the relay carries it.
TEST_P(CoreAgainstPeer, CarriesTrojanWhicheverProtocolTheRelayPicks) {
    const struct {
        std::vector<std::string> relayAlpn;  // empty: the peer's own default
        const char* trojanPicks;
        const char* v2rayPicks;
    } cases[] = {
        {{"http/1.1"}, "http/1.1", "http/1.1"},
        {{"h2", "http/1.1"}, "h2", "h2"},
        {{}, "none", "h2"},
    };
    PageServer fallback("127.0.0.1");
    EchoServer echo("127.0.0.2");
    for (const auto& c : cases) {
        const std::string picked = GetParam() == Peer::Trojan ? c.trojanPicks : c.v2rayPicks;
        SCOPED_TRACE("the relay picks " + picked);
        PeerServer relay(GetParam(), *service_, {kDevice}, fallback.port(), 0, c.relayAlpn);
        const auto r = record(relay.port(), resources_->path());
        CoreProcess core(configFile(r), *service_, "debug");
        RawConnection client(r.localPort);
        ASSERT_EQ(client.socks("127.0.0.2", echo.port()), 0);
        EXPECT_TRUE(echoesWhole(client, 1024 * 1024)) << core.output() << relay.output();
        EXPECT_NE(core.output().find(", ALPN " + picked + "\n"), std::string::npos)
            << core.output();
    }
}

// What the local client is told when the relay cannot carry: a relay that
// is down or proves to be someone else fails at once; a relay that does
// not know the device answers from its web site, and the core says so.
TEST_P(CoreAgainstPeer, TellsTheClientWhatWentWrong) {
    PageServer fallback("127.0.0.1");
    PageServer destination("127.0.0.2");
    {
        SCOPED_TRACE("a relay that does not know the device");
        PeerServer relay(GetParam(), *service_, {"someone-else"}, fallback.port());
        const auto r = record(relay.port(), resources_->path());
        CoreProcess core(configFile(r), *service_, "info");
        RawConnection client(r.localPort);
        ASSERT_EQ(client.socks("127.0.0.2", destination.port()), 0);
        client.send("GET /page HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n");
        const auto head = readHead(client);
        EXPECT_EQ(head.rfind("HTTP/1.1 400", 0), 0u) << head;
        EXPECT_TRUE(destination.lastHeaders().empty()) << "the destination was reached";
        EXPECT_TRUE(waitFor(
            [&] {
                return core.output().find("the relay does not know this device") !=
                       std::string::npos;
            },
            std::chrono::seconds(10)))
            << core.output();
        // Its TLS works, then it proves not to know the device.
        EXPECT_EQ(core.standardOutput(), "ready\nrelay up\nrelay down unknown-device\n");
    }
    {
        SCOPED_TRACE("a relay certificate of another authority");
        PeerServer relay(GetParam(), *service_, {kDevice}, fallback.port());
        TempDir otherAuthority;
        ASSERT_EQ(runProgram({paths::devCertsScript, otherAuthority.path().string()}).status, 0);
        CoreResources otherResources(otherAuthority.path() / "ca.pem");
        const auto r = record(relay.port(), otherResources.path());
        CoreProcess core(configFile(r), *service_, "info");
        RawConnection client(r.localPort);
        EXPECT_EQ(client.socks("127.0.0.2", destination.port()), 1);
        EXPECT_NE(core.output().find("relay unavailable: TLS with the relay failed"),
                  std::string::npos)
            << core.output();
        EXPECT_TRUE(destination.lastHeaders().empty()) << "the destination was reached";
        EXPECT_EQ(core.standardOutput(), "ready\nrelay down tls-failed\n");
    }
    {
        SCOPED_TRACE("a relay that is down");
        const auto r = record(freePort(), resources_->path());
        CoreProcess core(configFile(r), *service_, "info");
        RawConnection client(r.localPort);
        EXPECT_EQ(client.socks("127.0.0.2", destination.port()), 1);
        const auto fetched =
            curl({"--proxy", "http://127.0.0.1:" + std::to_string(r.localPort), "-o", "/dev/null",
                  "-w", "%{http_code}", destination.url("/page")});
        EXPECT_EQ(fetched.output, "502");
    }
}

// The relay's health on standard output, for the client: from the spare
// made ready at start, before any client; once for each change, however
// many connections fail meanwhile; and back up with the first connection
// that the relay carries again.
TEST_P(CoreAgainstPeer, TellsHowTheRelayAnswersOnceForEachChange) {
    PageServer fallback("127.0.0.1");
    EchoServer echo("127.0.0.2");
    const auto r = record(freePort(), resources_->path());
    CoreProcess core(configFile(r), *service_, "info");
    const auto says = [&](const std::string& lines) {
        return waitFor([&] { return core.standardOutput() == "ready\n" + lines; },
                       std::chrono::seconds(10));
    };
    EXPECT_TRUE(says("relay down unreachable\n")) << core.standardOutput();
    for (int n = 0; n < 20; ++n) {
        RawConnection client(r.localPort);
        EXPECT_EQ(client.socks("127.0.0.2", echo.port()), 1);
    }
    EXPECT_EQ(core.standardOutput(), "ready\nrelay down unreachable\n");
    {
        PeerServer relay(GetParam(), *service_, {kDevice}, fallback.port(), r.remotePort);
        RawConnection client(r.localPort);
        ASSERT_EQ(client.socks("127.0.0.2", echo.port()), 0);
        EXPECT_TRUE(echoesWhole(client, 1024));
        EXPECT_TRUE(says("relay down unreachable\nrelay up\n")) << core.standardOutput();
    }
    // Gone again. A spare that the relay sent session tickets on before it
    // went looks alive, so a client may get it and see its end; the spares
    // made ready beside the clients, and the clients after, find it gone.
    for (int n = 0; n < 2; ++n) {
        RawConnection client(r.localPort);
        client.socks("127.0.0.2", echo.port());
    }
    EXPECT_TRUE(says("relay down unreachable\nrelay up\nrelay down unreachable\n"))
        << core.standardOutput();
}

// SOCKS5 UDP: through the relay as trojan UDP, and direct where the route
// says so.
TEST_P(CoreAgainstPeer, CarriesUdpThroughTheRelayAndDirect) {
    PageServer fallback("127.0.0.1");
    PeerServer relay(GetParam(), *service_, {kDevice}, fallback.port());
    const auto r = record(relay.port(), resources_->path());
    CoreProcess core(configFile(r), *service_);
    UdpEchoServer publicEcho("127.0.0.2");
    UdpEchoServer privateEcho("127.0.0.1");
    SocksUdpClient client(r.localPort);
    for (const std::size_t size : datagramSizes(GetParam())) {
        SCOPED_TRACE(size);
        // The letter changes with the size, 'b' for 1, 'w' for 1400 and 's' for 8000, so datagrams
        // of different sizes differ in content too.
        const std::string payload(size, static_cast<char>('a' + size % 26));
        EXPECT_TRUE(client.exchange(publicEcho.endpoint(), payload) == payload) << core.output();
        EXPECT_TRUE(client.exchange(privateEcho.endpoint(), payload) == payload);
    }
    EXPECT_NE(core.output().find("UDP association"), std::string::npos);
}

// The peer's name becomes the end of the test's name, where GoogleTest accepts only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Peers, CoreAgainstPeer, ::testing::Values(Peer::Trojan, Peer::V2ray),
                         [](const auto& info) { return std::string(peerName(info.param)); });

// The roles are turned round: the peer is the client and the service runs the relay. Registering
// kDevice once for the suite is what separates it from the stranger in the web site test.
class PeerClientAgainstRelay : public ::testing::TestWithParam<Peer> {
protected:
    static void SetUpTestSuite() {
        service_ = new DevService(std::nullopt, DevService::Relay::On);
        service_->registerOnNode(kDevice);
    }
    static void TearDownTestSuite() { delete service_; }
    void SetUp() override {
        for (const char* program : {"curl", peerName(GetParam())}) {
            if (!programExists(program)) {
                GTEST_SKIP() << program << " is not installed";
            }
        }
    }

    static constexpr const char* kDevice = "dev-peer-client-0001";
    static DevService* service_;
};

DevService* PeerClientAgainstRelay::service_ = nullptr;

TEST_P(PeerClientAgainstRelay, CarriesConnectWholeForARegisteredDevice) {
    PeerClient client(GetParam(), *service_, service_->relayPort(), kDevice);
    EchoServer echo("127.0.0.2");
    {
        RawConnection connection(client.port());
        ASSERT_EQ(connection.socks("127.0.0.2", echo.port()), 0);
        EXPECT_TRUE(echoesWhole(connection, kSixteenMiB));
    }
    PageServer page("127.0.0.2");
    // Without -o the page itself goes to the output and -w adds the status after it, so one
    // comparison covers both the text and the 200.
    const auto fetched = curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(client.port()),
                               "-w", " %{http_code}", page.url("/page")});
    EXPECT_EQ(fetched.output, std::string(PageServer::kPageText) + " 200")
        << client.output() << service_->output();
}

// The relay's web site answers for a device it does not know, and the
// relay carries nothing off the machine.
TEST_P(PeerClientAgainstRelay, HandsAnUnknownDeviceToTheWebSite) {
    PageServer page("127.0.0.2");
    {
        PeerClient stranger(GetParam(), *service_, service_->relayPort(), "dev-not-registered");
        const auto fetched =
            curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(stranger.port()), "-o",
                  "/dev/null", "-w", "%{http_code}", page.url("/page")});
        EXPECT_EQ(fetched.output, "400") << stranger.output();
        EXPECT_TRUE(page.lastHeaders().empty()) << "the destination was reached";
    }
    // A registered device is used here so that the relay gets as far as judging the address and
    // does not hand the connection to its web site.
    PeerClient client(GetParam(), *service_, service_->relayPort(), kDevice);
    const auto offMachine = curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(client.port()),
                                  "--max-time", "5", "http://192.0.2.1:80/"});
    EXPECT_NE(offMachine.curlStatus, 0);
    EXPECT_NE(service_->output().find("relay: refused 192.0.2.1:80: not a loopback address"),
              std::string::npos)
        << service_->output();
}

TEST_P(PeerClientAgainstRelay, CarriesUdp) {
    PeerClient client(GetParam(), *service_, service_->relayPort(), kDevice);
    UdpEchoServer echo("127.0.0.2");
    SocksUdpClient udp(client.port());
    for (const std::size_t size : datagramSizes(GetParam())) {
        SCOPED_TRACE(size);
        // The destination is a loopback address, which the relay is willing to carry to, so here
        // both sizes and payload have to survive the peer's framing and the relay's.
        const std::string payload(size, 'u');
        EXPECT_TRUE(udp.exchange(echo.endpoint(), payload) == payload)
            << client.output() << service_->output();
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerClientAgainstRelay,
                         ::testing::Values(Peer::Trojan, Peer::V2ray),
                         [](const auto& info) { return std::string(peerName(info.param)); });

}  // namespace
}  // namespace kestrix::test
