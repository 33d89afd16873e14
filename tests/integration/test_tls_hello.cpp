// The core's TLS ClientHello, recorded on loopback by a relay that never
// answers (tests/support/HelloRecorder.h) and fingerprinted: the same hello,
// JA3 and JA4 whatever openssl.cnf says, from the Linux core and from the
// Windows core under Wine, and the hello of curl 7.88 on Debian 12 with the
// stock configuration, byte for byte but for its random values. A relay
// that settles on a TLS version below 1.2 is refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/test_core_clients.h"
#include "tests/integration/test_core_support.h"
#include "tests/integration/trojan_peers.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ClientHello.h"
#include "tests/support/DelayedLink.h"
#include "tests/support/HelloRecorder.h"

namespace kestrix::test {
namespace {

namespace fs = std::filesystem;

// Where the hello goes: a relay named by its host name (sent as SNI, as the
// certificate's "localhost") or by its address (no SNI, as curl does).
struct Relay {
    const char* name;
    std::string sni;  // "" for the address
};
const Relay kRelays[] = {{"host name", "localhost"}, {"address", ""}};

// curl 7.88.1 with OpenSSL 3.0 on Debian 12, stock configuration, as
// measured here: `curl https://localhost:PORT/` and `https://127.0.0.1:...`.
struct Expected {
    const char* ja3;
    const char* ja4;
    ClientHello hello;
};

Expected expected(const Relay& relay) {
    ClientHello hello;
    hello.recordSize = 517;  // padded to a ClientHello of 512 bytes
    hello.version = 0x0303;
    hello.sessionIdSize = 32;
    hello.ciphers = {0x1302, 0x1303, 0x1301, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc02b,
                     0xc02f, 0xc024, 0xc028, 0xc023, 0xc027, 0xc00a, 0xc014, 0xc009,
                     0xc013, 0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0x00ff};
    hello.groups = {0x001d, 0x0017, 0x001e, 0x0019, 0x0018, 0x0100, 0x0101, 0x0102, 0x0103, 0x0104};
    hello.pointFormats = {0, 1, 2};
    hello.signatureAlgorithms = {0x0403, 0x0503, 0x0603, 0x0807, 0x0808, 0x0809, 0x080a,
                                 0x080b, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601,
                                 0x0303, 0x0301, 0x0302, 0x0402, 0x0502, 0x0602};
    hello.alpn = {"h2", "http/1.1"};
    hello.supportedVersions = {0x0304, 0x0303, 0x0302, 0x0301};
    hello.keyShares = {0x001d};
    hello.extensions = {11, 10, 16, 22, 23, 49, 13, 43, 45, 51, 21};
    hello.serverName = relay.sni;
    if (relay.sni.empty()) {
        hello.paddingSize = 212;
        return {"a7f25ee734a86aec0f8ca8adcf071fc4", "t13i2411h2_df98b6d6dfe4_b26ce05bbdd6", hello};
    }
    hello.extensions.insert(hello.extensions.begin(), 0);
    hello.paddingSize = 194;
    return {"47cba905861ccf618ff764d7a14c9ff7", "t13d2412h2_df98b6d6dfe4_b26ce05bbdd6", hello};
}

// Debian 12's stock openssl.cnf sets nothing for TLS; an empty file gives
// OpenSSL's own defaults just as well. The other one changes every part of
// a hello that reads it.
constexpr const char* kStockConfiguration = "";
constexpr const char* kRewritingConfiguration =
    "openssl_conf = openssl_init\n"
    "[openssl_init]\n"
    "ssl_conf = ssl_sect\n"
    "[ssl_sect]\n"
    "system_default = system_default_sect\n"
    "[system_default_sect]\n"
    "MinProtocol = TLSv1.2\n"
    "CipherString = ECDHE+AESGCM:@SECLEVEL=1\n"
    "Ciphersuites = TLS_AES_128_GCM_SHA256\n"
    "Groups = P-384:P-256:X25519\n"
    "SignatureAlgorithms = ECDSA+SHA384:ECDSA+SHA256:RSA-PSS+SHA256\n"
    "Options = -EncryptThenMac\n";

// Runs a core against a HelloRecorder and returns the hello it sent.
class CoreHello : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        ASSERT_EQ(runProgram({paths::devCertsScript, (dir_->path() / "certs").string()}).status, 0);
        resources_ = new CoreResources(dir_->path() / "certs" / "ca.pem");
        fs::create_directories(deployFolder());
        fs::copy_file(fs::path(paths::sourceDir) / "deploy.json", deployFolder() / "deploy.json");
        writeFile(stockConfiguration(), kStockConfiguration);
        writeFile(rewritingConfiguration(), kRewritingConfiguration);
    }
    static void TearDownTestSuite() {
        delete resources_;
        delete dir_;
    }

    static fs::path deployFolder() { return dir_->path() / "deploy"; }
    static fs::path stockConfiguration() { return dir_->path() / "stock.cnf"; }
    static fs::path rewritingConfiguration() { return dir_->path() / "rewriting.cnf"; }

    // The record of a core that the test asks for one connection through
    // the relay, with the resources as `resources` names them.
    CoreRecord record(const Relay& relay, int relayPort, const std::string& resources) const {
        CoreRecord r;
        r.localPort = freePort();
        r.remotePort = relayPort;
        r.sni = relay.sni;
        r.password = "dev-hello-0001";
        r.resources = resources;
        return r;
    }

    // The first hello that a connection through the core sends to the relay.
    static ClientHello helloThrough(CoreProcess& core, const CoreRecord& r,
                                    HelloRecorder& recorder) {
        RawConnection client(r.localPort);
        client.socks("127.0.0.2", 9);
        try {
            return ClientHello::parse(recorder.firstRecord());
        } catch (const std::exception& failure) {
            ADD_FAILURE() << failure.what() << "\n" << core.output();
            return {};
        }
    }

    // The Linux core's hello, with OPENSSL_CONF naming `configuration` (or
    // unset: the machine's own file).
    ClientHello linuxCoreHello(const Relay& relay, const fs::path& configuration) {
        HelloRecorder recorder;
        const auto r = record(relay, recorder.port(), resources_->path().string());
        const auto file = dir_->path() / ("linux-" + std::to_string(++configs_) + ".json");
        writeCoreConfig(file, r.json(), ConfigForm::Json);
        std::map<std::string, std::string> env;
        if (!configuration.empty()) {
            env["OPENSSL_CONF"] = configuration.string();
        }
        CoreProcess core({paths::coreBin, "-config", file.string()}, deployFolder().string(),
                         "info", env, std::chrono::seconds(10));
        return helloThrough(core, r, recorder);
    }

    static TempDir* dir_;
    static CoreResources* resources_;
    int configs_ = 0;
};

TempDir* CoreHello::dir_ = nullptr;
CoreResources* CoreHello::resources_ = nullptr;

// curl's hello, with OPENSSL_CONF naming `configuration`.
ClientHello curlHello(const Relay& relay, const fs::path& configuration) {
    HelloRecorder recorder;
    const std::string host = relay.sni.empty() ? "127.0.0.1" : relay.sni;
    // -q: no .curlrc.
    runProgram({"curl", "-q", "-s", "--max-time", "5",
                "https://" + host + ":" + std::to_string(recorder.port()) + "/"},
               {{"OPENSSL_CONF", configuration.string()},
                {"HTTPS_PROXY", ""},
                {"https_proxy", ""},
                {"ALL_PROXY", ""},
                {"all_proxy", ""}},
               std::chrono::seconds(20));
    return ClientHello::parse(recorder.firstRecord());
}

void expectPinned(const Relay& relay, const ClientHello& hello) {
    const Expected want = expected(relay);
    EXPECT_EQ(differences(want.hello, hello), "");
    EXPECT_EQ(hello.ja3(), want.ja3) << hello.ja3Text();
    EXPECT_EQ(hello.ja4(), want.ja4);
}

// The hello is the core's own: the machine's configuration, Debian's stock
// one and one that rewrites every list change nothing. The rewriting one
// does change curl's hello, which reads it.
TEST_F(CoreHello, IsPinnedWhateverOpensslCnfSays) {
    const struct {
        const char* name;
        fs::path file;
    } configurations[] = {
        {"the machine's", ""},
        {"Debian's stock", stockConfiguration()},
        {"a rewriting one", rewritingConfiguration()},
    };
    for (const Relay& relay : kRelays) {
        for (const auto& configuration : configurations) {
            SCOPED_TRACE(std::string(relay.name) + ", " + configuration.name);
            expectPinned(relay, linuxCoreHello(relay, configuration.file));
        }
    }
    const ClientHello rewritten = curlHello(kRelays[0], rewritingConfiguration());
    EXPECT_NE(rewritten.ja4(), expected(kRelays[0]).ja4) << "curl did not read the rewriting file";
    EXPECT_EQ(rewritten.keyShares, std::vector<std::uint16_t>{0x0018});
}

// One of a crowd: curl's hello, as this machine's curl sends it with the
// stock configuration, is the core's. The pin is the hello of Debian 12's
// curl 7.88 with its libssl3 3.0.19. A machine with later updates of them
// (a new Debian 12 root, with libssl3 3.0.22, sent seven DHE suites more)
// sends another, which says nothing of the core, whose hello the test above
// pins: the test then stands aside and names the differences.
TEST_F(CoreHello, IsTheHelloOfCurlOnDebianWithTheStockConfiguration) {
    if (!programExists("curl")) {
        GTEST_SKIP() << "curl is not installed";
    }
    for (const Relay& relay : kRelays) {
        SCOPED_TRACE(relay.name);
        const ClientHello curls = curlHello(relay, stockConfiguration());
        const ClientHello cores = linuxCoreHello(relay, stockConfiguration());
        if (curls.ja4() != expected(relay).ja4) {
            GTEST_SKIP() << "this machine's curl sends " << curls.ja4() << ", not the pinned "
                         << expected(relay).ja4
                         << "; from the core's hello it differs in: " << differences(curls, cores);
        }
        EXPECT_EQ(differences(curls, cores), "");
    }
}

// The Windows core, of the Windows build that scripts/test names to this
// one, run under Wine in a prefix of this build folder's own, against a
// recorder on the Linux side.
TEST_F(CoreHello, IsTheSameFromTheWindowsCoreUnderWine) {
    if (std::string(paths::windowsDist).empty()) {
        GTEST_SKIP() << "no Windows build named (KESTRIX_WINDOWS_DIST; scripts/test names it)";
    }
    WineCore wine;
    prepareWineCore(paths::windowsDist, paths::sourceDir,
                    std::string(paths::binaryDir) + "/tls-hello-wine/prefix", wine);
    if (HasFatalFailure()) {
        return;
    }

    const Relay& relay = kRelays[0];
    for (const fs::path& configuration : {stockConfiguration(), rewritingConfiguration()}) {
        SCOPED_TRACE(configuration.filename().string());
        HelloRecorder recorder;
        const auto r = record(relay, recorder.port(), onDriveZ(resources_->path()));
        const auto file = dir_->path() / ("windows-" + std::to_string(++configs_) + ".txt");
        writeCoreConfig(file, r.json(), ConfigForm::Cipher);
        auto env = wine.env;
        env["OPENSSL_CONF"] = onDriveZ(configuration);
        CoreProcess core(wine.command({"-config", onDriveZ(file)}),
                         onDriveZ(deployFolder()), "info", env, std::chrono::seconds(60));
        expectPinned(relay, helloThrough(core, r, recorder));
    }
}

// The first TLS record of `bytes`, as a connection's client sent them.
std::string firstRecord(const std::string& bytes) {
    if (bytes.size() < 5) {
        return bytes;
    }
    const std::size_t size =
        5 + (static_cast<std::size_t>(static_cast<unsigned char>(bytes[3])) << 8 |
             static_cast<unsigned char>(bytes[4]));
    return bytes.substr(0, size);
}

// A connection that resumes a TLS 1.3 session of the relay's sends the hello
// that curl sends when it resumes: the pinned one with the ticket in
// pre_shared_key, last. The relay is Debian's trojan server, which gives
// session tickets; a tap in front of it keeps each connection's hello. The
// core's spares are made before any ticket has come, so its resuming
// connection is the first after they have expired. A machine whose curl
// no longer sends the pinned hello has the test stand aside, as above.
TEST_F(CoreHello, AResumedHelloIsTheHelloOfCurlResumingASession) {
    if (!programExists("curl") || !programExists("trojan")) {
        GTEST_SKIP() << "curl or trojan is not installed";
    }
    const auto certs = dir_->path() / "certs";
    const int relayPort = freePort();
    PeerProcess relay(
        Peer::Trojan,
        {{"run_type", "server"},
         {"local_addr", "127.0.0.1"},
         {"local_port", relayPort},
         {"remote_addr", "127.0.0.1"},
         {"remote_port", 9},
         {"password", {"dev-hello-0001"}},
         {"log_level", 1},
         {"ssl",
          {{"cert", (certs / "server.pem").string()}, {"key", (certs / "server.key").string()}}}},
        relayPort);
    const Relay& host = kRelays[0];

    DelayedLink curlTap(relayPort, std::chrono::milliseconds(0));
    const std::string url = "https://localhost:" + std::to_string(curlTap.port()) + "/";
    runProgram(
        {"curl", "-q", "-s", "--max-time", "5", "--cacert", (certs / "ca.pem").string(), url, url},
        {{"OPENSSL_CONF", stockConfiguration().string()},
         {"HTTPS_PROXY", ""},
         {"https_proxy", ""},
         {"ALL_PROXY", ""},
         {"all_proxy", ""}},
        std::chrono::seconds(20));
    const auto curls = curlTap.clientFirstBytes();
    ASSERT_EQ(curls.size(), 2u);
    if (const auto first = ClientHello::parse(firstRecord(curls[0]));
        first.ja4() != expected(host).ja4) {
        GTEST_SKIP() << "this machine's curl sends " << first.ja4() << ", not the pinned "
                     << expected(host).ja4;
    }
    const ClientHello curlResumed = ClientHello::parse(firstRecord(curls[1]));
    ASSERT_FALSE(curlResumed.extensions.empty());
    EXPECT_EQ(curlResumed.extensions.back(), 41) << "curl did not resume its session";

    DelayedLink coreTap(relayPort, std::chrono::milliseconds(0));
    const auto r = record(host, coreTap.port(), resources_->path().string());
    const auto file = dir_->path() / ("resumed-" + std::to_string(++configs_) + ".json");
    writeCoreConfig(file, r.json(), ConfigForm::Json);
    CoreProcess core({paths::coreBin, "-config", file.string()}, deployFolder().string(), "info",
                     {{"OPENSSL_CONF", stockConfiguration().string()}}, std::chrono::seconds(10));
    {
        // The relay hands this to its fallback, which is closed; the
        // tickets came before.
        RawConnection client(r.localPort);
        ASSERT_EQ(client.socks("127.0.0.2", 9), 0) << core.output();
        client.send("GET / HTTP/1.1\r\n\r\n");
        bool ended = false;
        client.receiveToEnd(ended);
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::size_t before = coreTap.clientFirstBytes().size();
    RawConnection client(r.localPort);
    ASSERT_EQ(client.socks("127.0.0.2", 9), 0) << core.output();
    const auto cores = coreTap.clientFirstBytes();
    ASSERT_GT(cores.size(), before);
    expectPinned(host, ClientHello::parse(firstRecord(cores[0])));
    const ClientHello coreResumed = ClientHello::parse(firstRecord(cores[before]));
    EXPECT_EQ(differences(curlResumed, coreResumed), "");
    EXPECT_EQ(coreResumed.ja4(), curlResumed.ja4());
}

// The hello offers TLS 1.0 and 1.1 as curl's does, but a relay that picks
// one of them is refused before anything is sent to it. The relay is
// OpenSSL's test server with an RSA certificate and RSA key exchange, the
// one way that OpenSSL 3.0 itself would let TLS 1.0 through.
TEST_F(CoreHello, ARelayThatSettlesBelowTls12IsRefused) {
    if (!programExists("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TempDir certs;
    const auto key = (certs.path() / "relay.key").string();
    const auto certificate = (certs.path() / "relay.pem").string();
    const auto made =
        runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", certificate, "-days", "2", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost,IP:127.0.0.1"},
                   {{"OPENSSL_CONF", stockConfiguration().string()}});
    ASSERT_EQ(made.status, 0) << made.output;
    CoreResources trusting(certificate);

    const struct {
        const char* version;
        int socksReply;  // 0: the way is open; 1: the relay is unavailable
    } cases[] = {{"-tls1", 1}, {"-tls1_1", 1}, {"-tls1_2", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        const int port = freePort();
        ChildProcess relay(
            {"openssl", "s_server", "-quiet", "-accept", std::to_string(port), c.version, "-cipher",
             "AES128-SHA:@SECLEVEL=0", "-cert", certificate, "-key", key},
            {{"OPENSSL_CONF", stockConfiguration().string()}});
        ASSERT_TRUE(waitFor([&] { return accepts(port); }, std::chrono::seconds(10)));
        const auto r = record(kRelays[0], port, trusting.path().string());
        const auto file = dir_->path() / ("old-" + std::to_string(++configs_) + ".json");
        writeCoreConfig(file, r.json(), ConfigForm::Json);
        CoreProcess core({paths::coreBin, "-config", file.string()}, deployFolder().string(),
                         "info", {}, std::chrono::seconds(10));
        RawConnection client(r.localPort);
        EXPECT_EQ(client.socks("127.0.0.2", 9), c.socksReply) << core.output();
        if (c.socksReply != 0) {
            EXPECT_NE(core.output().find("TLS with the relay failed: unsupported protocol"),
                      std::string::npos)
                << core.output();
        }
    }
}

}  // namespace
}  // namespace kestrix::test
