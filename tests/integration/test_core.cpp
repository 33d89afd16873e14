// The proxy core `kestrix` against the local service's relay: started on a
// configuration file in either form, driven by curl and by SOCKS5 clients
// of our own, on loopback only. See test_core_support.h for how 127.0.0.2
// stands in for a public address.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/TrojanWire.h"
#include "src/config/Config.h"
#include "src/crypt/Aescrypt.h"
#include "src/settings/Settings.h"
#include "tests/integration/test_core_clients.h"
#include "tests/integration/test_core_support.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/DelayedLink.h"
#include "tests/support/TimeScale.h"

namespace kestrix::test {
namespace {

namespace fs = std::filesystem;

// Gathers failures from coroutines for the test's thread to report.
struct Outcome {
    int done = 0;
    std::vector<std::string> failures;

    auto recorder() {
        return [this](std::exception_ptr error) {
            if (!error) {
                return;
            }
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                failures.push_back(e.what());
            }
        };
    }
    // Runs `io` until `count` have finished or failed, or `limit` passes.
    void runUntil(asio::io_context& io, int count, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (done + static_cast<int>(failures.size()) < count &&
               std::chrono::steady_clock::now() < deadline) {
            io.run_for(std::chrono::milliseconds(100));
        }
    }
};

void allowManyDescriptors(rlim_t wanted) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

class CoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        service_ = new DevService(std::nullopt, DevService::Relay::On);
        publicPage_ = new PageServer("127.0.0.2");
        privatePage_ = new PageServer("127.0.0.1");
        resources_ = new CoreResources(service_->caFile());
    }
    static void TearDownTestSuite() {
        delete resources_;
        delete privatePage_;
        delete publicPage_;
        delete service_;
    }
    void SetUp() override {
        if (!programExists("curl")) {
            GTEST_SKIP() << "curl is not installed";
        }
    }

    CoreRecord record(const std::string& password) const {
        CoreRecord r;
        r.localPort = freePort();
        r.remotePort = service_->relayPort();
        r.password = password;
        r.resources = resources_->path();
        return r;
    }

    fs::path configFile(const nlohmann::ordered_json& json, ConfigForm form) {
        const auto file = dir_.path() / ("config-" + std::to_string(++configs_) + ".json");
        writeCoreConfig(file, json, form);
        return file;
    }

    static std::size_t relayed(const PageServer& page) {
        return countOf(service_->output(), "relay: carrying a connection to 127.0.0." +
                                               std::string(&page == publicPage_ ? "2" : "1") + ":" +
                                               std::to_string(page.port()));
    }

    static DevService* service_;
    static PageServer* publicPage_;
    static PageServer* privatePage_;
    static CoreResources* resources_;
    TempDir dir_;
    int configs_ = 0;
};

DevService* CoreTest::service_ = nullptr;
PageServer* CoreTest::publicPage_ = nullptr;
PageServer* CoreTest::privatePage_ = nullptr;
CoreResources* CoreTest::resources_ = nullptr;

// The file that the client's updateConfig writes, in the JSON form (Linux,
// macOS) and the cipher form (Windows), on the real port; each is served to
// SOCKS5 and HTTP-proxy clients alike, every fetch carried by the relay.
class CoreFormTest : public CoreTest, public ::testing::WithParamInterface<platform::OsKind> {};

TEST_P(CoreFormTest, Core_OnTheFileOfUpdateConfigFetchesAPageThroughTheRelay) {
    const std::string device =
        GetParam() == platform::OsKind::Windows ? "dev-cipher-form" : "dev-json-form";
    service_->registerOnNode(device);
    SettingsFixture settings(GetParam());
    settings.setup();
    Settings::uuid = device;
    Settings::VPN_TROJAN_SALT = kTestCoreKey;
    createCoreCipher(kTestCoreKey);
    Config::reset();
    struct ConfigReset {
        ~ConfigReset() { Config::reset(); }
    } configReset;
    Settings::GEOIP_PATH = resources_->path() / "geoip.dat";
    Settings::GEO_SITE_PATH = resources_->path() / "geosite.dat";
    // The relay stands in for the node; its port comes as text, as the
    // service may send it.
    ASSERT_TRUE(Config::changeNode(std::make_shared<const NodeRecord>(
        nlohmann::ordered_json{{"id", 1},
                               {"name", "Loopback 1"},
                               {"country", "Japan"},
                               {"ip", "127.0.0.2"},
                               {"host", "127.0.0.1"},
                               {"port", std::to_string(service_->relayPort())}})));
    const int port = Config::proxy_port;
    CoreProcess core(Settings::VPN_CONFIG_PATH, *service_);

    for (const ProxyMode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        const auto before = relayed(*publicPage_);
        const auto fetched = fetchThrough(mode, port, publicPage_->url("/page"));
        EXPECT_EQ(fetched.curlStatus, 0) << fetched.output << core.output();
        EXPECT_EQ(fetched.output, PageServer::kPageText);
        EXPECT_EQ(relayed(*publicPage_), before + 1);
    }
    EXPECT_EQ(countOf(core.output(), device), 0u) << "the password reached the log";
    // The debug log went to standard error; standard output holds the line
    // that the client waits for, and the relay's health once.
    EXPECT_NE(core.output().find("via relay"), std::string::npos);
    EXPECT_EQ(core.standardOutput(), "ready\nrelay up\n");
}

INSTANTIATE_TEST_SUITE_P(BothForms, CoreFormTest,
                         ::testing::Values(platform::OsKind::Linux, platform::OsKind::Windows),
                         [](const auto& info) {
                             return info.param == platform::OsKind::Windows ? "CipherForm"
                                                                            : "JsonForm";
                         });

// The relay carries only devices that are signed in and registered on a
// node; private destinations never reach it, so they still work.
TEST_F(CoreTest, Core_RelayHandsAPasswordThatIsNoRegisteredDeviceToItsWebSite) {
    const auto signedOutUid = service_->registerOnNode("dev-signed-out");
    service_->logout("dev-signed-out", signedOutUid);
    service_->addUser({});
    // Registered as a user, never on a node.
    auto http = service_->client();
    ASSERT_TRUE(http->Post("/v2/user/register",
                           nlohmann::json{{"key", DevService::keyField()},
                                          {"uuid", "dev-no-node"},
                                          {"platform_id", "3"},
                                          {"package_id", "com.larkhaven.linux"}}
                               .dump(),
                           "application/json"));

    // A trojan relay never refuses: it hands the connection to its web site,
    // whose answer the client gets, and the destination sees nothing.
    for (const std::string password : {"dev-never-seen", "dev-signed-out", "dev-no-node"}) {
        SCOPED_TRACE(password);
        const auto r = record(password);
        CoreProcess core(configFile(r.json(), ConfigForm::Json), *service_);
        const auto fallbackBefore = countOf(service_->output(), "goes to the fallback site");
        PageServer destination("127.0.0.2");

        for (const auto& mode : {kModes[0], kModes[2]}) {
            SCOPED_TRACE(mode.name);
            auto args = mode.args(r.localPort);
            args.insert(args.end(),
                        {"-o", "/dev/null", "-w", "%{http_code}", destination.url("/page")});
            EXPECT_EQ(curl(args).output, "400");
        }
        EXPECT_TRUE(destination.lastHeaders().empty());
        // Both requests, and the core's check of the device.
        EXPECT_GE(countOf(service_->output(), "goes to the fallback site"), fallbackBefore + 2);

        const auto direct = fetchThrough(kModes[0], r.localPort, privatePage_->url("/page"));
        EXPECT_EQ(direct.output, PageServer::kPageText);

        // The core finds out, and says so.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (core.output().find("the relay does not know this device") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_NE(core.output().find("the relay does not know this device"), std::string::npos)
            << core.output();
        // The relay answered TLS, then proved not to know the device.
        EXPECT_EQ(core.standardOutput(), "ready\nrelay up\nrelay down unknown-device\n");
        // The service's request log names devices; its relay never does.
        std::string relayLines;
        std::istringstream serviceLog(service_->output());
        for (std::string line; std::getline(serviceLog, line);) {
            if (line.find("relay") != std::string::npos) {
                relayLines += line + "\n";
            }
        }
        const std::string hash = trojan::passwordHash(password);
        for (const std::string& log : {core.output(), relayLines}) {
            EXPECT_EQ(countOf(log, password), 0u) << "the password reached a log";
            EXPECT_EQ(countOf(log, hash), 0u) << "the password's hash reached a log";
        }
    }
}

struct RouteCase {
    const char* name;
    bool routing;      // "router"."enabled"
    const char* host;  // in the URL, in place of the page server's address
    bool publicPage;   // the page server on 127.0.0.2, else on 127.0.0.1
    enum { Relay, Direct, Blocked, RelayRefuses } expected;
};

const RouteCase kRoutes[] = {
    {"public address goes to the relay", true, "127.0.0.2", true, RouteCase::Relay},
    {"private address goes direct", true, "127.0.0.1", false, RouteCase::Direct},
    {"localhost goes direct", true, "localhost", false, RouteCase::Direct},
    // A name goes to the relay, which takes its origin name for 127.0.0.1.
    {"the relay's origin name goes to the relay", true, DevService::kRelayOrigin, false,
     RouteCase::Relay},
    {"geosite category-ads is blocked", true, "ads.test", false, RouteCase::Blocked},
    // The local relay carries loopback destinations only; nothing leaves the machine.
    {"the relay refuses a destination off the machine", true, "192.0.2.1", false,
     RouteCase::RelayRefuses},
    {"routing off: a private address takes the relay", false, "127.0.0.1", false, RouteCase::Relay},
    {"routing off: a host name takes the relay", false, "localhost", false, RouteCase::Relay},
};

TEST_F(CoreTest, Core_RoutesByTheGeoCategoriesOfTheRecord) {
    service_->registerOnNode("dev-routing");
    for (const bool routing : {true, false}) {
        auto r = record("dev-routing");
        auto json = r.json();
        json["router"]["enabled"] = routing;
        CoreProcess core(configFile(json, ConfigForm::Json), *service_);
        for (const RouteCase& route : kRoutes) {
            if (route.routing != routing) {
                continue;
            }
            SCOPED_TRACE(route.name);
            const PageServer& page = route.publicPage ? *publicPage_ : *privatePage_;
            const auto carriedBefore = countOf(service_->output(), "relay: carrying");
            const auto fetched = curl({"--proxy", "http://127.0.0.1:" + std::to_string(r.localPort),
                                       "-w", " %{http_code}", page.url("/page", route.host)});
            const std::string ok = std::string(PageServer::kPageText) + " 200";
            switch (route.expected) {
                case RouteCase::Relay:
                    EXPECT_EQ(fetched.output, ok);
                    EXPECT_EQ(countOf(service_->output(), "relay: carrying"), carriedBefore + 1);
                    break;
                case RouteCase::Direct:
                    EXPECT_EQ(fetched.output, ok);
                    EXPECT_EQ(countOf(service_->output(), "relay: carrying"), carriedBefore);
                    break;
                case RouteCase::Blocked:
                    EXPECT_NE(fetched.output.find(" 403"), std::string::npos) << fetched.output;
                    EXPECT_EQ(countOf(service_->output(), "relay: carrying"), carriedBefore);
                    break;
                case RouteCase::RelayRefuses:
                    EXPECT_NE(fetched.output.find(" 502"), std::string::npos) << fetched.output;
                    EXPECT_NE(service_->output().find("relay: refused 192.0.2.1:"),
                              std::string::npos);
                    break;
            }
        }
    }
}

// An absolute-URI request leaves as one origin-form request: the proxy's
// own headers stay behind, and a body arrives whole.
TEST_F(CoreTest, Core_HttpProxyForwardsOneRequestWithoutTheProxyHeaders) {
    service_->registerOnNode("dev-forward");
    const auto r = record("dev-forward");
    CoreProcess core(configFile(r.json(), ConfigForm::Cipher), *service_);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(r.localPort);

    // curl sends "Proxy-Connection: Keep-Alive" of its own accord.
    const auto page =
        curl({"--proxy", proxy, "--proxy-user", "someone:proxy-secret", publicPage_->url("/page")});
    EXPECT_EQ(page.output, PageServer::kPageText);
    const auto headers = publicPage_->lastHeaders();
    EXPECT_EQ(headers.count("Proxy-Authorization"), 0u);
    EXPECT_EQ(headers.count("Proxy-Connection"), 0u);
    EXPECT_EQ(headers.find("Connection")->second, "close");

    // Larger than a frame and not a multiple of it.
    std::string body(100'003, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>('a' + i % 23);
    }
    const auto bodyFile = dir_.path() / "body";
    writeFile(bodyFile, body);
    const auto echoed = curl({"--proxy", proxy, "-H", "Content-Type: application/octet-stream",
                              "--data-binary", "@" + bodyFile.string(), publicPage_->url("/echo")});
    EXPECT_EQ(echoed.output.size(), body.size());
    EXPECT_TRUE(echoed.output == body);
}

// The relay's certificate is verified: a bundle of another authority, or a
// relay name the certificate does not hold, stops every connection.
TEST_F(CoreTest, Core_RefusesARelayWhoseCertificateDoesNotVerify) {
    service_->registerOnNode("dev-tls");
    TempDir otherAuthority;
    ASSERT_EQ(runProgram({test::paths::devCertsScript, otherAuthority.path().string()}).status, 0);
    CoreResources otherResources(otherAuthority.path() / "ca.pem");

    struct Case {
        const char* name;
        fs::path resources;
        std::string sni;
    } cases[] = {
        {"CA bundle of another authority", otherResources.path(), ""},
        {"name not in the certificate", resources_->path(), "relay.elsewhere.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = record("dev-tls");
        r.resources = c.resources;
        r.sni = c.sni;
        CoreProcess core(configFile(r.json(), ConfigForm::Json), *service_);
        const auto carriedBefore = countOf(service_->output(), "relay: carrying");
        const auto fetched = fetchThrough(kModes[0], r.localPort, publicPage_->url("/page"));
        EXPECT_NE(fetched.curlStatus, 0);
        EXPECT_EQ(countOf(service_->output(), "relay: carrying"), carriedBefore);
        EXPECT_NE(core.output().find("certificate verify failed"), std::string::npos)
            << core.output();
        // Once, from the spare made ready at start; the fetch's failure
        // follows within seconds and is no news.
        EXPECT_EQ(core.standardOutput(), "ready\nrelay down tls-failed\n");
    }
}

// A relay that takes the connection and never finishes TLS is given up
// within seconds, as a relay failure: with no client at all, the spare made
// ready at start says so, and a SOCKS5 or HTTP client gets its refusal long
// before its set-up limit. Once the relay answers again, so do the
// connections: none waits for a spare stuck on the silent relay.
TEST_F(CoreTest, Core_GivesUpARelayThatNeverFinishesTls) {
    service_->registerOnNode("dev-silent");
    auto r = record("dev-silent");
    r.remotePort = freePort();
    DelayedLink relay(service_->relayPort(), std::chrono::milliseconds(0), r.remotePort);
    relay.forward(false);
    CoreProcess core(configFile(r.json(), ConfigForm::Json), *service_, "info");
    EXPECT_TRUE(waitFor([&] { return core.standardOutput() == "ready\nrelay down tls-timeout\n"; },
                        std::chrono::seconds(10)))
        << core.standardOutput();

    const std::string page = "127.0.0.2:" + std::to_string(publicPage_->port());
    const struct {
        const char* name;
        std::string request;  // empty: SOCKS5
        std::string answer;
    } clients[] = {
        {"SOCKS5", "", ""},
        {"HTTP proxy", "GET http://" + page + "/page HTTP/1.1\r\nHost: " + page + "\r\n\r\n",
         "HTTP/1.1 502 "},
        {"HTTP CONNECT", "CONNECT " + page + " HTTP/1.1\r\nHost: " + page + "\r\n\r\n",
         "HTTP/1.1 502 "},
    };
    for (const auto& c : clients) {
        SCOPED_TRACE(c.name);
        RawConnection client(r.localPort, std::chrono::seconds(10));
        if (c.request.empty()) {
            EXPECT_EQ(client.socks("127.0.0.2", publicPage_->port()), 1);
        } else {
            client.send(c.request);
            EXPECT_EQ(client.receiveUntil("\r\n").substr(0, c.answer.size()), c.answer);
        }
    }
    EXPECT_NE(core.output().find("relay unavailable: the relay did not finish TLS within 3 s"),
              std::string::npos)
        << core.output();

    // A connection still waiting for the silent relay as it is mended: the
    // spare being made beside it hangs there too, and the next connection
    // must not wait for that one.
    RawConnection waiting(r.localPort);
    waiting.send(std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x02\x00\x09", 13));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    relay.forward(true);
    for (const ProxyMode& mode : {kModes[0], kModes[2]}) {
        SCOPED_TRACE(mode.name);
        EXPECT_EQ(fetchThrough(mode, r.localPort, publicPage_->url("/page")).output,
                  PageServer::kPageText)
            << core.output();
    }
    EXPECT_TRUE(waitFor([&] { return core.standardOutput().find("relay up") != std::string::npos; },
                        std::chrono::seconds(10)))
        << core.standardOutput();
}

// Many connections at once on the core's one thread, each sending more than
// a frame's worth and then only half closing: every byte comes back, in
// order, and both ends see the other's end. Through the relay and direct.
// Direct connections end each direction on its own; through the relay the
// client's end is not passed on (TLS to a trojan relay has no half close),
// so there the clients read the echo whole and close.
TEST_F(CoreTest, Core_CarriesManyConcurrentConnectionsIntact) {
    service_->registerOnNode("dev-many");
    const auto r = record("dev-many");
    CoreProcess core(configFile(r.json(), ConfigForm::Json), *service_, "info");

    constexpr int kConnections = 64;
    constexpr std::size_t kBytes = 200'001;
    for (const char* host : {"127.0.0.2", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        const bool halfClose = std::string_view(host) == "127.0.0.1";
        asio::io_context io;
        asio::ip::tcp::acceptor echo(io, {asio::ip::make_address(host), 0});
        const auto target = echo.local_endpoint();

        serveEcho(io, echo);

        int intact = 0;
        std::vector<std::string> failures;
        for (int i = 0; i < kConnections; ++i) {
            asio::co_spawn(
                io,
                [&, i]() -> asio::awaitable<void> {
                    asio::ip::tcp::socket socket(io);
                    std::string sent(kBytes, '\0');
                    for (std::size_t k = 0; k < kBytes; ++k) {
                        sent[k] = static_cast<char>((k * 31 + i) % 251);
                    }
                    co_await socksConnect(socket, r.localPort, target);
                    asio::co_spawn(
                        io,
                        [&socket, &sent, halfClose]() -> asio::awaitable<void> {
                            co_await asio::async_write(socket, asio::buffer(sent),
                                                       asio::use_awaitable);
                            if (halfClose) {
                                socket.shutdown(asio::ip::tcp::socket::shutdown_send);
                            }
                        },
                        asio::detached);
                    std::string received;
                    std::array<char, 8192> buffer;
                    while (halfClose || received.size() < kBytes) {
                        std::error_code error;
                        const auto n = co_await socket.async_read_some(
                            asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
                        if (error) {
                            break;
                        }
                        received.append(buffer.data(), n);
                    }
                    if (received == sent) {
                        ++intact;
                    } else {
                        failures.push_back("connection " + std::to_string(i) + " got " +
                                           std::to_string(received.size()) + " bytes");
                    }
                },
                [&](std::exception_ptr error) {
                    if (error) {
                        try {
                            std::rethrow_exception(error);
                        } catch (const std::exception& e) {
                            failures.push_back(e.what());
                        }
                    }
                });
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (intact + static_cast<int>(failures.size()) < kConnections &&
               std::chrono::steady_clock::now() < deadline) {
            io.run_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(intact, kConnections);
        for (const auto& failure : failures) {
            ADD_FAILURE() << failure;
        }
    }
}

struct StartFailure {
    const char* name;
    const char* expected;  // in the one line of output
};

// Each start that cannot work ends at once with one line and status 1, and
// the line holds neither the password nor the core key.
TEST_F(CoreTest, Core_ExitsWithOneClearLineWhenItCannotStart) {
    const auto r = record("dev-start-secret");
    const auto run = [&](const fs::path& config, const std::map<std::string, std::string>& env) {
        auto all = env;
        all.emplace("KESTRIX_RESOURCE_BASE", service_->deployFolder().string());
        all.emplace("KESTRIX_CORE_KEY", kTestCoreKey);
        return runProgram({test::paths::coreBin, "-config", config.string()}, all,
                          std::chrono::seconds(20));
    };
    const auto good = configFile(r.json(), ConfigForm::Json);

    const auto wrongKeyCipher = dir_.path() / "wrong-key-cipher.json";
    writeCoreConfig(wrongKeyCipher, r.json(), ConfigForm::Cipher, "0000000000000000");
    const auto wrongKeyJson = dir_.path() / "wrong-key-json.json";
    writeCoreConfig(wrongKeyJson, r.json(), ConfigForm::Json, "0000000000000000");

    TempDir noCa;
    writeFile(noCa.path() / "geoip.dat", readFile(resources_->path() / "geoip.dat"));
    writeFile(noCa.path() / "geosite.dat", readFile(resources_->path() / "geosite.dat"));
    auto noCaRecord = r;
    noCaRecord.resources = noCa.path();

    TempDir badGeo;
    fs::copy_file(resources_->path() / "cacert.pem", badGeo.path() / "cacert.pem");
    writeFile(badGeo.path() / "geoip.dat", "kestrix-geoip 1\nprivate 10.0.0.0/33\n");
    writeFile(badGeo.path() / "geosite.dat", readFile(resources_->path() / "geosite.dat"));
    auto badGeoRecord = r;
    badGeoRecord.resources = badGeo.path();

    // The port is taken by a listener of our own.
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(r.localPort));
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);

    TempDir emptyBase;
    struct Case {
        const char* name;
        fs::path config;
        std::map<std::string, std::string> env;
        std::string expected;
    } cases[] = {
        {"missing file", dir_.path() / "absent.json", {}, "cannot read the configuration file"},
        {"cipher form, wrong key", wrongKeyCipher, {}, "with the core key"},
        {"JSON form, wrong key",
         wrongKeyJson,
         {},
         "cannot decrypt \"remote_addr\" with the core key"},
        {"port in use",
         good,
         {},
         "kestrix: port " + std::to_string(r.localPort) + " is in use by another program\n"},
        {"no CA bundle",
         configFile(noCaRecord.json(), ConfigForm::Json),
         {},
         "cannot read the CA bundle"},
        {"malformed geo data", configFile(badGeoRecord.json(), ConfigForm::Json), {}, "line 2"},
        {"no core key",
         good,
         {{"KESTRIX_RESOURCE_BASE", emptyBase.path().string()}, {"KESTRIX_CORE_KEY", ""}},
         "deployment setting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run(c.config, c.env);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output.rfind("kestrix: ", 0), 0u) << result.output;
        EXPECT_EQ(countOf(result.output, "\n"), 1u) << result.output;
        EXPECT_NE(result.output.find(c.expected), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("dev-start-secret"), std::string::npos);
        EXPECT_EQ(result.output.find(kTestCoreKey), std::string::npos);
    }
    ::close(taken);
}

// A request head that the parser refuses gets 400 on its own connection;
// the core goes on serving everyone else.
TEST_F(CoreTest, Core_RefusesMalformedRequestsAndServesOn) {
    const auto r = record("dev-heads");
    CoreProcess core(configFile(r.json(), ConfigForm::Json), *service_);
    const std::string get = "GET " + privatePage_->url("/page") + " HTTP/1.1\r\nHost: x\r\n";
    const std::string post = "POST " + privatePage_->url("/echo") + " HTTP/1.1\r\nHost: x\r\n";
    const std::string requests[] = {
        get + "A: b\r\n \r\n\r\n",
        get + "A: b\r\n\t\r\n\r\n",
        get + "A: b\rX: c\r\n\r\n",
        post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
        post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(testing::PrintToString(request));
        RawConnection client(r.localPort);
        client.send(request);
        bool ended = false;
        const auto answer = client.receiveToEnd(ended);
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
        EXPECT_TRUE(ended);
        ASSERT_TRUE(core.running()) << core.output();
    }
    const auto page = fetchThrough(kModes[2], r.localPort, privatePage_->url("/page"));
    EXPECT_EQ(page.output, PageServer::kPageText);
}

// An origin that answers the first request of a connection and then, as
// some do, ignores "Connection: close" and goes on reading: what else
// arrives before it has heard nothing for 1.5 s is recorded, then it closes.
class LingeringOrigin {
public:
    explicit LingeringOrigin(const std::string& host)
        : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(asio::ip::make_address_v4(host).to_uint());
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("the origin cannot listen on " + host);
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LingeringOrigin() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    std::string received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void serve() {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd >= 0) {
            timeval linger{1, 500'000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &linger, sizeof linger);
            bool answered = false;
            char buffer[4096];
            ssize_t n = 0;
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
                std::lock_guard lock(mutex_);
                received_.append(buffer, static_cast<std::size_t>(n));
                if (!answered && received_.find("\r\n\r\n") != std::string::npos) {
                    const std::string answer =
                        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok";
                    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                    answered = true;
                }
            }
            ::close(fd);
        }
    }

    int listener_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::string received_;
};

// A keep-alive client's next request may be for another host, with other
// cookies and another route: it never reaches the first request's origin.
// The connection carries one request, body included, and its answer, and
// ends when the origin ends. Direct and through the relay.
TEST_F(CoreTest, Core_HttpProxyCarriesOneRequestPerConnection) {
    service_->registerOnNode("dev-one-exchange");
    const auto r = record("dev-one-exchange");
    CoreProcess core(configFile(r.json(), ConfigForm::Json), *service_);
    const std::string second =
        "GET " + privatePage_->url("/page") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    struct Case {
        const char* name;
        std::string method;
        std::string rest;  // headers after Host, the blank line, the body
        bool pipelined;    // the second request in the same send as the first
    } cases[] = {
        {"GET, the next request after the answer", "GET", "Proxy-Connection: keep-alive\r\n\r\n",
         false},
        {"POST with a length, the next request right behind", "POST",
         "Content-Length: 5\r\n\r\nhello", true},
        {"POST chunked, the next request right behind", "POST",
         "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true},
    };
    for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(host) + ": " + c.name);
            LingeringOrigin origin(host);
            const std::string authority = std::string(host) + ":" + std::to_string(origin.port());
            const std::string first = c.method + " http://" + authority +
                                      "/one HTTP/1.1\r\nHost: " + authority + "\r\n" + c.rest;
            RawConnection client(r.localPort);
            client.send(c.pipelined ? first + second : first);
            const auto answer = client.receiveUntil("\r\n\r\nok");
            EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
            if (!c.pipelined) {
                client.send(second);
            }
            bool ended = false;
            const auto more = client.receiveToEnd(ended);
            EXPECT_TRUE(ended);
            EXPECT_EQ(more, "") << "an answer to the second request";
            const auto received = origin.received();
            EXPECT_EQ(countOf(received, " HTTP/1.1\r\n"), 1u) << received;
            // The first request's body arrived whole, and nothing after it.
            EXPECT_TRUE(received.ends_with(c.rest.substr(c.rest.find("\r\n\r\n")))) << received;
        }
    }
}

// A thousand clients at once, each through the relay with a TLS connection
// of its own, all held open until every one has had its echo. The sanitizer
// builds, whose handshakes are several times slower, take a quarter as
// many: a thousand there can outlast the relay's 20 s for a request.
TEST_F(CoreTest, Core_ServesAThousandConcurrentConnections) {
    constexpr int kConnections = 1000 / test::kTimeScale;
    // Each connection costs the test two descriptors (client, echo).
    allowManyDescriptors(3 * kConnections);
    service_->registerOnNode("dev-thousand");
    const auto r = record("dev-thousand");
    CoreProcess core(configFile(r.json(), ConfigForm::Json), *service_, "info");

    asio::io_context io;
    asio::ip::tcp::acceptor echo(io, {asio::ip::make_address("127.0.0.2"), 0});
    serveEcho(io, echo);
    const auto target = echo.local_endpoint();
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> served;
    Outcome outcome;
    for (int i = 0; i < kConnections; ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                auto socket = std::make_unique<asio::ip::tcp::socket>(io);
                co_await socksConnect(*socket, r.localPort, target);
                const std::string message = "connection " + std::to_string(i);
                co_await asio::async_write(*socket, asio::buffer(message), asio::use_awaitable);
                std::string back(message.size(), '\0');
                co_await asio::async_read(*socket, asio::buffer(back), asio::use_awaitable);
                if (back != message) {
                    throw std::runtime_error(message + " came back as " + back);
                }
                served.push_back(std::move(socket));
                ++outcome.done;
            },
            outcome.recorder());
    }
    outcome.runUntil(io, kConnections, std::chrono::seconds(120));
    EXPECT_EQ(outcome.done, kConnections);
    for (std::size_t i = 0; i < outcome.failures.size() && i < 5; ++i) {
        ADD_FAILURE() << outcome.failures[i];
    }
    EXPECT_TRUE(core.running());
}

// Clients that never read while their peers send without end: the core
// stops reading from a peer while it cannot write to the client, so its
// memory stays within a small amount per connection. Direct and through
// the relay.
TEST_F(CoreTest, Core_HoldsLittleMemoryForClientsThatNeverRead) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the address sanitizer holds freed memory back; measured in the plain build";
#endif
#endif
    constexpr int kConnections = 32;
    constexpr std::size_t kChunk = 1024 * 1024;
    constexpr int kChunks = 64;  // far more than the socket buffers on the way hold
    constexpr long kAllowedKiBEach = 2048;
    service_->registerOnNode("dev-never-reads");
    const auto r = record("dev-never-reads");
    for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(host);
        CoreProcess core(configFile(r.json(), ConfigForm::Json), *service_, "info");
        const long before = core.residentKiB();

        asio::io_context io;
        asio::ip::tcp::acceptor source(io, {asio::ip::make_address(host), 0});
        std::uint64_t sent = 0;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (;;) {
                    auto socket = std::make_shared<asio::ip::tcp::socket>(
                        co_await source.async_accept(asio::use_awaitable));
                    asio::co_spawn(
                        io,
                        [socket, &sent]() -> asio::awaitable<void> {
                            const std::vector<char> chunk(kChunk, 's');
                            for (int i = 0; i < kChunks; ++i) {
                                std::error_code error;
                                sent += co_await asio::async_write(
                                    *socket, asio::buffer(chunk),
                                    asio::redirect_error(asio::use_awaitable, error));
                                if (error) {
                                    break;
                                }
                            }
                        },
                        asio::detached);
                }
            },
            asio::detached);
        const auto target = source.local_endpoint();
        std::vector<std::unique_ptr<asio::ip::tcp::socket>> clients;
        Outcome outcome;
        for (int i = 0; i < kConnections; ++i) {
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    auto socket = std::make_unique<asio::ip::tcp::socket>(io);
                    co_await socksConnect(*socket, r.localPort, target);
                    clients.push_back(std::move(socket));
                    ++outcome.done;
                },
                outcome.recorder());
        }
        outcome.runUntil(io, kConnections, std::chrono::seconds(60));
        ASSERT_EQ(outcome.done, kConnections) << testing::PrintToString(outcome.failures);

        // Until the sources are held up: nothing more sent for a second.
        std::uint64_t seen = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        do {
            seen = sent;
            io.run_for(std::chrono::seconds(1));
        } while (sent != seen && std::chrono::steady_clock::now() < deadline);
        EXPECT_LT(sent, std::uint64_t{kConnections} * kChunks * kChunk) << "nothing held up";
        const long grown = core.residentKiB() - before;
        EXPECT_LT(grown, kConnections * kAllowedKiBEach)
            << "the core grew by " << grown << " KiB while " << sent / kChunk
            << " MiB were sent to clients that do not read";
    }
}

// A connection that stays silent, before its request or as a tunnel, is
// closed after the idle time-out (shortened here); one that keeps moving
// stays open well beyond it.
TEST_F(CoreTest, Core_ClosesConnectionsThatStayIdle) {
    service_->registerOnNode("dev-idle");
    const auto r = record("dev-idle");
    CoreProcess core(configFile(r.json(), ConfigForm::Json), *service_, "debug",
                     {{"KESTRIX_CORE_IDLE_TIMEOUT_MS", "1200"}});
    EchoServer direct("127.0.0.1");
    EchoServer relayed("127.0.0.2");
    const struct {
        const char* name;
        std::string sent;
        const EchoServer* tunnelTo;
    } cases[] = {
        {"nothing sent", "", nullptr},
        {"half a request head", "GET http://127.0.0.1/ HTTP/1.1\r\nHost:", nullptr},
        {"half a SOCKS5 greeting", "\x05\x02\x00", nullptr},
        {"an idle tunnel, direct", "", &direct},
        {"an idle tunnel, through the relay", "", &relayed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection client(r.localPort);
        if (c.tunnelTo) {
            ASSERT_EQ(
                client.socks(c.tunnelTo == &direct ? "127.0.0.1" : "127.0.0.2", c.tunnelTo->port()),
                0);
        }
        client.send(c.sent);
        bool ended = false;
        client.receiveToEnd(ended);
        EXPECT_TRUE(ended) << "still open after 10 s";
    }

    // A round every 200 ms, for two and a half time-outs: a second of slack
    // a round, for a loaded machine under a sanitizer.
    RawConnection busy(r.localPort);
    ASSERT_EQ(busy.socks("127.0.0.2", relayed.port()), 0);
    for (int i = 0; i < 15; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        busy.send("x");
        ASSERT_EQ(busy.receiveExactly(1), "x") << "round " << i;
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The sanitizers' allocators hold freed memory back and add their own to
// each block: memory is measured in the plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedMemory = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizedMemory = true;
#else
constexpr bool kSanitizedMemory = false;
#endif
#else
constexpr bool kSanitizedMemory = false;
#endif

std::size_t descriptorsOf(pid_t pid) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++count;
    }
    return count;
}

// `count` tunnels through the proxy to the echo server at `target`, each
// having carried one echo.
std::vector<std::unique_ptr<asio::ip::tcp::socket>> openTunnels(
    asio::io_context& io, int proxyPort, const asio::ip::tcp::endpoint& target, int count,
    std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> open;
    io.restart();
    Outcome outcome;
    for (int i = 0; i < count; ++i) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto socket = std::make_unique<asio::ip::tcp::socket>(io);
                co_await socksConnect(*socket, proxyPort, target);
                const std::string message = "hello";
                co_await asio::async_write(*socket, asio::buffer(message), asio::use_awaitable);
                std::string back(message.size(), '\0');
                co_await asio::async_read(*socket, asio::buffer(back), asio::use_awaitable);
                open.push_back(std::move(socket));
                ++outcome.done;
            },
            outcome.recorder());
    }
    outcome.runUntil(io, count, limit);
    if (outcome.done != count) {
        throw std::runtime_error(
            std::to_string(outcome.done) + " of " + std::to_string(count) +
            " tunnels opened: " + (outcome.failures.empty() ? "" : outcome.failures.front()));
    }
    return open;
}

// Idle tunnels cost the core little memory of its own, direct and through
// the relay; and once their clients close them, the core lets their
// descriptors go within seconds, though the relay never hears of a
// client's end and keeps its side open.
TEST_F(CoreTest, Core_HoldsLittleForIdleTunnelsAndLetsClosedOnesGo) {
    constexpr std::size_t kTunnels = 200;
    constexpr long kAllowedKiBEach = 32;
    allowManyDescriptors(4 * kTunnels + 64);
    service_->registerOnNode("dev-idle-tunnels");
    const auto r = record("dev-idle-tunnels");
    for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(host);
        CoreProcess core(configFile(r.json(), ConfigForm::Json), *service_, "info");
        EchoServer echo(host);
        asio::io_context io;
        const asio::ip::tcp::endpoint target(asio::ip::make_address(host), echo.port());
        // The spare connection to the relay is made at start.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::size_t descriptors = descriptorsOf(core.pid());
        const long before = core.residentKiB();

        // Ten at a time: the memory of a burst of handshakes, freed once
        // they are done, stays with the process and is used again.
        std::vector<std::unique_ptr<asio::ip::tcp::socket>> tunnels;
        while (tunnels.size() < kTunnels) {
            for (auto& tunnel : openTunnels(io, r.localPort, target, 10)) {
                tunnels.push_back(std::move(tunnel));
            }
        }
        io.run_for(std::chrono::milliseconds(300));
        const long each = (core.residentKiB() - before) / static_cast<long>(kTunnels);
        std::cout << host << ": " << each << " KiB of the core's memory per idle tunnel\n";
        if (!kSanitizedMemory) {
            EXPECT_LT(each, kAllowedKiBEach);
        }
        EXPECT_GE(descriptorsOf(core.pid()), descriptors + 2 * kTunnels);

        tunnels.clear();
        const bool released = waitFor([&] { return descriptorsOf(core.pid()) <= descriptors + 2; },
                                      std::chrono::seconds(15));
        EXPECT_TRUE(released) << descriptorsOf(core.pid()) << " descriptors 15 s after the clients "
                              << "closed, " << descriptors << " before they came";
    }
}

// Connections to the proxy's port that send nothing.
std::vector<int> silentConnections(int port, int count) {
    std::vector<int> open;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "silent connection " << i << ": " << std::strerror(errno);
            if (fd >= 0) {
                ::close(fd);
            }
            break;
        }
        open.push_back(fd);
    }
    return open;
}

std::string openFilesLine(pid_t pid) {
    std::istringstream limits(readFile("/proc/" + std::to_string(pid) + "/limits"));
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) == 0) {
            return line;
        }
    }
    return "";
}

// Started with a soft limit of 256 descriptors and a hard one of 1024, the
// core raises its own to 1024; and more connections that send nothing
// than it has descriptors do not keep a real client from being served
// through the relay: the oldest of them are closed to seat newer ones.
TEST_F(CoreTest, Core_RaisesItsDescriptorLimitAndServesPastSilentConnections) {
    constexpr int kSilent = 1100;
    allowManyDescriptors(kSilent + 256);
    service_->registerOnNode("dev-descriptors");
    const auto r = record("dev-descriptors");
    CoreProcess core({"/usr/bin/prlimit", "--nofile=256:1024", test::paths::coreBin, "-config",
                      configFile(r.json(), ConfigForm::Json).string()},
                     service_->deployFolder().string(), "debug", {}, std::chrono::seconds(10));
    std::istringstream line(openFilesLine(core.pid()));
    std::string word;
    std::vector<std::string> words;
    while (line >> word) {
        words.push_back(word);
    }
    ASSERT_EQ(words.size(), 6u) << openFilesLine(core.pid());
    EXPECT_EQ(words[3], "1024") << "soft limit";
    EXPECT_EQ(words[4], "1024") << "hard limit";

    const auto silent = silentConnections(r.localPort, kSilent);
    EchoServer echo("127.0.0.2");
    asio::io_context io;
    EXPECT_NO_THROW(
        openTunnels(io, r.localPort,
                    {asio::ip::make_address("127.0.0.2"), static_cast<unsigned short>(echo.port())},
                    1, std::chrono::seconds(10)))
        << core.output().substr(0, 2000);
    for (const int fd : silent) {
        ::close(fd);
    }
    EXPECT_TRUE(core.running());
}

// Out of descriptors (its limit lowered under it), the core writes the
// failure to accept once in 5 s with a count, not at every try.
TEST_F(CoreTest, Core_WritesAFailureToAcceptOnceInAWhile) {
    if (kAddressSanitizer) {
        GTEST_SKIP() << "the undefined-behaviour sanitizer's check of a virtual call opens a pipe, "
                        "and reports a fault when the core has no descriptor left for it";
    }
    constexpr int kClients = 100;
    service_->registerOnNode("dev-accept-fails");
    const auto r = record("dev-accept-fails");
    CoreProcess core(configFile(r.json(), ConfigForm::Json), *service_, "info");
    const rlimit lowered{40, 1024};
    ASSERT_EQ(::prlimit(core.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0) << std::strerror(errno);

    const auto clients = silentConnections(r.localPort, kClients);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::size_t lines = countOf(core.output(), "cannot accept a connection");
    EXPECT_GE(lines, 1u) << core.output();
    EXPECT_LE(lines, 2u) << core.output();
    for (const int fd : clients) {
        ::close(fd);
    }
    EXPECT_TRUE(core.running());
}

// With a hard limit of 256 descriptors the core serves (256 - 64) / 2 = 96
// sessions; with all of them carried, one more client is closed at once,
// before anything is read, and the refusal is logged.
TEST_F(CoreTest, Core_ClosesAClientOverTheSessionLimitAtOnce) {
    constexpr int kSessions = 96;
    service_->registerOnNode("dev-session-limit");
    const auto r = record("dev-session-limit");
    CoreProcess core({"/usr/bin/prlimit", "--nofile=256:256", test::paths::coreBin, "-config",
                      configFile(r.json(), ConfigForm::Json).string()},
                     service_->deployFolder().string(), "info", {}, std::chrono::seconds(10));
    EchoServer echo("127.0.0.1");
    asio::io_context io;
    const auto tunnels = openTunnels(
        io, r.localPort,
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(echo.port())}, kSessions);
    RawConnection over(r.localPort, std::chrono::seconds(5));
    over.send(std::string("\x05\x01\x00", 3));
    bool ended = false;
    EXPECT_EQ(over.receiveToEnd(ended), "");
    EXPECT_TRUE(ended) << "still open after 5 s";
    EXPECT_EQ(countOf(core.output(), "refused a connection: all 96 sessions are in use"), 1u)
        << core.output();
}

}  // namespace
}  // namespace kestrix::test
