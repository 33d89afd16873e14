// The proxy core `kestrix` against the local service's relay: started on a
// configuration file in either form, driven by curl and by SOCKS5 clients
// of our own, on loopback only. See test_core_support.h for how 127.0.0.2
// stands in for a public address.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <string>
#include <vector>

#include "src/config/Config.h"
#include "src/crypt/Aescrypt.h"
#include "src/settings/Settings.h"
#include "tests/integration/test_core_support.h"

namespace kestrix::test {
namespace {

namespace fs = std::filesystem;

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

struct Fetch {
    int curlStatus = -1;
    std::string output;  // the body, or curl's error message
};

// curl with none of the caller's proxy variables.
Fetch curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-sS", "--max-time", "15"});
    const auto result = runProgram(args,
                                   {{"NO_PROXY", ""},
                                    {"no_proxy", ""},
                                    {"ALL_PROXY", ""},
                                    {"all_proxy", ""},
                                    {"HTTP_PROXY", ""},
                                    {"http_proxy", ""}},
                                   std::chrono::seconds(30));
    return {result.status, result.output};
}

struct ProxyMode {
    const char* name;
    std::vector<std::string> (*args)(int port);
};

const ProxyMode kModes[] = {
    {"SOCKS5 with the host name",
     [](int port) -> std::vector<std::string> {
         return {"--socks5-hostname", "127.0.0.1:" + std::to_string(port)};
     }},
    {"SOCKS5 with the address",
     [](int port) -> std::vector<std::string> {
         return {"--socks5", "127.0.0.1:" + std::to_string(port)};
     }},
    {"HTTP proxy, absolute URI",
     [](int port) -> std::vector<std::string> {
         return {"--proxy", "http://127.0.0.1:" + std::to_string(port)};
     }},
    {"HTTP proxy, CONNECT",
     [](int port) -> std::vector<std::string> {
         return {"--proxytunnel", "--proxy", "http://127.0.0.1:" + std::to_string(port)};
     }},
};

Fetch fetchThrough(const ProxyMode& mode, int port, const std::string& url) {
    auto args = mode.args(port);
    args.push_back(url);
    return curl(args);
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
    CoreProcess core(Settings::VPN_CONFIG_PATH, *service_, port);

    for (const ProxyMode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        const auto before = relayed(*publicPage_);
        const auto fetched = fetchThrough(mode, port, publicPage_->url("/page"));
        EXPECT_EQ(fetched.curlStatus, 0) << fetched.output << core.output();
        EXPECT_EQ(fetched.output, PageServer::kPageText);
        EXPECT_EQ(relayed(*publicPage_), before + 1);
    }
    EXPECT_EQ(countOf(core.output(), device), 0u) << "the password reached the log";
}

INSTANTIATE_TEST_SUITE_P(BothForms, CoreFormTest,
                         ::testing::Values(platform::OsKind::Linux, platform::OsKind::Windows),
                         [](const auto& info) {
                             return info.param == platform::OsKind::Windows ? "CipherForm"
                                                                            : "JsonForm";
                         });

// The relay carries only devices that are signed in and registered on a
// node; private destinations never reach it, so they still work.
TEST_F(CoreTest, Core_RelayRefusesAPasswordThatIsNoRegisteredDevice) {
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

    for (const std::string password : {"dev-never-seen", "dev-signed-out", "dev-no-node"}) {
        SCOPED_TRACE(password);
        const auto r = record(password);
        CoreProcess core(configFile(r.json(), ConfigForm::Json), *service_, r.localPort);
        const auto refusedBefore = countOf(service_->output(), "relay: refused a device");

        const auto socks = fetchThrough(kModes[0], r.localPort, publicPage_->url("/page"));
        EXPECT_NE(socks.curlStatus, 0);
        // curl ends its message with the SOCKS5 reply code: 2, not allowed.
        EXPECT_NE(socks.output.find("(2)"), std::string::npos) << socks.output;

        const auto httpProxy =
            curl({"--proxy", "http://127.0.0.1:" + std::to_string(r.localPort), "-o", "/dev/null",
                  "-w", "%{http_code}", publicPage_->url("/page")});
        EXPECT_EQ(httpProxy.output, "502");
        EXPECT_EQ(countOf(service_->output(), "relay: refused a device"), refusedBefore + 2);

        const auto direct = fetchThrough(kModes[0], r.localPort, privatePage_->url("/page"));
        EXPECT_EQ(direct.output, PageServer::kPageText);

        EXPECT_NE(core.output().find("the relay refused this device"), std::string::npos);
        EXPECT_EQ(countOf(core.output(), password), 0u) << "the password reached the log";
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
        CoreProcess core(configFile(json, ConfigForm::Json), *service_, r.localPort);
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
    CoreProcess core(configFile(r.json(), ConfigForm::Cipher), *service_, r.localPort);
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
    ASSERT_EQ(runProgram({KESTRIX_DEV_CERTS_SCRIPT, otherAuthority.path().string()}).status, 0);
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
        CoreProcess core(configFile(r.json(), ConfigForm::Json), *service_, r.localPort);
        const auto carriedBefore = countOf(service_->output(), "relay: carrying");
        const auto fetched = fetchThrough(kModes[0], r.localPort, publicPage_->url("/page"));
        EXPECT_NE(fetched.curlStatus, 0);
        EXPECT_EQ(countOf(service_->output(), "relay: carrying"), carriedBefore);
        EXPECT_NE(core.output().find("certificate verify failed"), std::string::npos)
            << core.output();
    }
}

// Many connections at once on the core's one thread, each sending more than
// a frame's worth and then only half closing: every byte comes back, in
// order, and both ends see the other's end. Through the relay and direct.
TEST_F(CoreTest, Core_CarriesManyConcurrentHalfClosedConnectionsIntact) {
    service_->registerOnNode("dev-many");
    const auto r = record("dev-many");
    CoreProcess core(configFile(r.json(), ConfigForm::Json), *service_, r.localPort, "info");

    constexpr int kConnections = 64;
    constexpr std::size_t kBytes = 200'001;
    for (const char* host : {"127.0.0.2", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        asio::io_context io;
        asio::ip::tcp::acceptor echo(io, {asio::ip::make_address(host), 0});
        const auto target = echo.local_endpoint();

        // Echoes until the client's end, then ends its own side.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (;;) {
                    auto socket = std::make_shared<asio::ip::tcp::socket>(
                        co_await echo.async_accept(asio::use_awaitable));
                    asio::co_spawn(
                        io,
                        [socket]() -> asio::awaitable<void> {
                            std::array<char, 8192> buffer;
                            for (;;) {
                                std::error_code error;
                                const auto n = co_await socket->async_read_some(
                                    asio::buffer(buffer),
                                    asio::redirect_error(asio::use_awaitable, error));
                                if (error) {
                                    break;
                                }
                                co_await asio::async_write(*socket, asio::buffer(buffer.data(), n),
                                                           asio::use_awaitable);
                            }
                            socket->shutdown(asio::ip::tcp::socket::shutdown_send);
                        },
                        asio::detached);
                }
            },
            asio::detached);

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
                        [&socket, &sent]() -> asio::awaitable<void> {
                            co_await asio::async_write(socket, asio::buffer(sent),
                                                       asio::use_awaitable);
                            socket.shutdown(asio::ip::tcp::socket::shutdown_send);
                        },
                        asio::detached);
                    std::string received;
                    std::array<char, 8192> buffer;
                    for (;;) {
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
        return runProgram({KESTRIX_CORE_BIN, "-config", config.string()}, all,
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
        {"port in use", good, {}, "cannot listen on 127.0.0.1:" + std::to_string(r.localPort)},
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

}  // namespace
}  // namespace kestrix::test
