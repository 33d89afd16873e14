// The whole client from outside, as a person uses it: the real kestrix-client,
// the real proxy core and the local service with its relay, on a private
// desktop (Xvfb, trayer, a session bus with the accessibility bus). Input is
// synthetic (XTEST); the test reads back the screen, the clipboard, the
// accessibility tree, git's and GNOME's proxy settings and the processes.
//
// The client runs with HOME, git's global file and GNOME's settings (keyfile
// backend) in a temporary folder, so the machine's own are never touched.
// Screenshots land in build/e2e-shots.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <iostream>

#include "src/platform/Process.h"
#include "tests/e2e/ClientWorld.h"
#include "tests/integration/test_core_support.h"
#include "tests/support/BuildPaths.h"

namespace kestrix::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

const fs::path kShots = std::string(test::paths::binaryDir) + "/e2e-shots";
constexpr const char* kEmail = "story@kestrix.test";
constexpr const char* kPassword = "Story-pass-7";
constexpr const char* kNodePassword = "node-secret-5f1c";

class ClientStory : public ClientWorld {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(requirePrograms({"Xvfb", "trayer", "xdotool", "xclip", "import",
                                                 "convert", "dbus-daemon", "gsettings", "git"}));
        fs::create_directories(kShots);
        fs::create_directories(home() / ".config");
        fs::create_directories(scratch());

        service = std::make_unique<DevService>(std::nullopt, DevService::Relay::On);
        nodes =
            nodeList(service->relayPort(),
                     {{"Tokyo 1", "Japan"}, {"Osaka 1", "Japan"}, {"Singapore 1", "Singapore"}});
        // A member the client does not read, as a service may send it: the
        // log must not show it.
        for (auto& node : nodes) {
            node["password"] = kNodePassword;
        }
        // The relay's port is known only now, so the node list is scripted.
        service->override(
            {{"path", "/v2/node/all"},
             {"body", Json{{"code", 200}, {"message", "ok"}, {"data", nodes}}.dump()}});
        service->addUser({{"email", kEmail},
                          {"password", kPassword},
                          {"member_type", 2},
                          {"member_validity_time", std::time(nullptr) + 3 * 86400}});

        layOutResources(*service);
        ASSERT_NO_FATAL_FAILURE(offerFreshGeoData());

        ASSERT_NO_FATAL_FAILURE(setUserProxies());

        page = std::make_unique<PageServer>("127.0.0.2");
        desktop = startDesktop();
    }

    void TearDown() override {
        if (HasFailure()) {
            std::cout << "client output (tail):\n" << tail(clientOutput(), 4000) << "\n";
            std::cout << "service output (tail):\n"
                      << tail(service ? service->output() : "", 2000) << "\n";
        }
    }

    // The download site offers a pair signed with the service's geo key,
    // whose category-ads names fresh-ads.test, where the shipped test data
    // names ads.test.
    static constexpr std::uint64_t kGeoVersion = 2027010412;
    void offerFreshGeoData() {
        const fs::path pair = scratch() / "fresh-geo";
        fs::create_directories(pair);
        fs::copy_file(resources() / "linux" / "geoip.dat", pair / "geoip.dat");
        writeFile(pair / "geosite.dat", "kestrix-geosite 1\ncategory-ads full:fresh-ads.test\n");
        const auto signed_ =
            runProgram({std::string(test::paths::sourceDir) + "/scripts/geo-sign", "--key",
                        service->geoSigningKey().string(), "--out", service->downloads().string(),
                        "--version", std::to_string(kGeoVersion), pair.string()});
        ASSERT_EQ(signed_.status, 0) << signed_.output;
    }
    // The status of a plain HTTP request for `host` through the core's HTTP
    // proxy: 403 when the core's router blocks it.
    static long statusThroughCore(const std::string& host) {
        return fetchThrough("http://127.0.0.1:10802", "http://" + host + "/page", 10s).status;
    }

    void startClient() {
        client = std::make_unique<ChildProcess>(std::vector<std::string>{kClient.string()},
                                                clientEnvironment(*desktop),
                                                (root.path() / "client.out").string());
    }
    std::string clientOutput() const {
        const auto file = root.path() / "client.out";
        return fs::exists(file) ? readFile(file) : "";
    }
    const Desktop& onDesktop() const override { return *desktop; }
    bool clientHasEnded() const override { return client && !client->running(); }

    // Saves the screen around the shown menus and the tray.
    void shoot(const std::string& name) {
        std::vector<Rect> rects{desktop->trayArea()};
        for (const Accessible& item : shownMenuItems(tree())) {
            rects.push_back(item.extents);
        }
        const auto file = kShots / name;
        if (desktop->screenshot(file, around(rects, 12))) {
            std::cout << "screenshot: " << file.string() << std::endl;
        }
    }

    std::unique_ptr<DevService> service;
    Json nodes;
    std::unique_ptr<PageServer> page;
    std::unique_ptr<Desktop> desktop;
    CoreReaper reaper{core()};
    std::unique_ptr<ChildProcess> client;
};

TEST_F(ClientStory, SignInConnectChangeNodeCopyPortSwitchToChineseLoseTheRelayAndExit) {
    // a. Sign in with e-mail and password through the login window.
    startClient();
    std::vector<Accessible> seen;
    const auto field = [&](const char* role) {
        for (const Accessible& a : seen) {
            if (a.role == role && a.showing && !a.extents.empty()) {
                return std::optional<Accessible>(a);
            }
        }
        return std::optional<Accessible>();
    };
    ASSERT_TRUE(awaited("the login window's e-mail and password fields", [&] {
        seen = tree();
        return field("text") && field("password text");
    }));
    desktop->click(field("text")->extents.centreX(), field("text")->extents.centreY());
    desktop->type(kEmail);
    desktop->click(field("password text")->extents.centreX(),
                   field("password text")->extents.centreY());
    desktop->type(kPassword);
    for (const Accessible& a : seen) {
        if (a.role == "frame" && a.name == "Kestrix") {
            const auto file = kShots / "login.png";
            ASSERT_TRUE(desktop->screenshot(file, a.extents));
            std::cout << "screenshot: " << file.string() << std::endl;
        }
    }
    desktop->key("Return");

    // b. The tray icon turns to the open icon once the core runs.
    ASSERT_TRUE(awaited(
        "the tray icon to show the open (teal) icon",
        [&] { return desktop->trayIcon(scratch()) == IconLook::Open; }, 30s))
        << "the tray shows: " << toString(desktop->trayIcon(scratch()));
    ASSERT_TRUE(
        awaited("the core to accept on 127.0.0.1:10802", [] { return accepts(kCorePort); }));
    const auto firstCore = onlyCore();
    ASSERT_TRUE(firstCore) << "expected one running copy of " << core() << ", found "
                           << processesRunning(core()).size();
    EXPECT_EQ(Json::parse(test::readFile(hidden() / "settings.json")).value("language", 0), 1);
    // The device id as the client sent it: the password of this device on
    // every relay.
    std::string deviceId;
    for (const auto& request : service->requests()) {
        // The downloads (GET) have no body.
        const Json body = Json::parse(request["body"].get<std::string>(), nullptr, false);
        if (body.is_object()) {
            deviceId = body.value("uuid", deviceId);
        }
    }
    ASSERT_FALSE(deviceId.empty());

    // c. A page through the core: SOCKS5, carried by the relay (127.0.0.2
    // stands in for a public address).
    const std::string url = page->url("/page");
    const Fetched viaSocks = fetchThrough("socks5h://127.0.0.1:10802", url);
    ASSERT_EQ(viaSocks.code, CURLE_OK) << curl_easy_strerror(viaSocks.code);
    EXPECT_EQ(viaSocks.body, PageServer::kPageText);
    const std::string carried =
        "carrying a connection to 127.0.0.2:" + std::to_string(page->port());
    EXPECT_TRUE(awaited(
        "the relay to report the connection",
        [&] { return service->output().find(carried) != std::string::npos; }, 5s));

    // d. git's global proxy and GNOME's proxy point at the core.
    EXPECT_EQ(gitKey("http.proxy"), "http://127.0.0.1:10802");
    EXPECT_NE(gitKey("https.proxy").find("127.0.0.1:10802"), std::string::npos);
    EXPECT_EQ(gsetting("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(gsetting("org.gnome.system.proxy.socks", "host"), "'127.0.0.1'");
    EXPECT_EQ(gsetting("org.gnome.system.proxy.socks", "port"), "10802");

    // e. Choose another node from the menu: the core is restarted for it,
    // on the geo data downloaded since the sign-in.
    const std::string accepted = "geo data update accepted: version " + std::to_string(kGeoVersion);
    ASSERT_TRUE(awaited("the signed geo data to be accepted",
                        [&] { return clientOutput().find(accepted) != std::string::npos; }));
    ASSERT_TRUE(openMenu("Status:Open"));
    shoot("menu.png");
    ASSERT_TRUE(choose("Node", nodes[0]["name"]));
    shoot("node-submenu.png");
    const std::optional<Json> other = otherNode(nodes);
    ASSERT_TRUE(other) << "no other node offered:\n" << describe(shownMenuItems(tree()));
    ASSERT_TRUE(choose(other->at("name")));
    const std::string otherIp = other->at("ip");
    ASSERT_TRUE(awaited("a registration of node " + otherIp,
                        [&] { return lastRegisteredIp(*service) == otherIp; }));
    ASSERT_TRUE(awaited("a new core in place of pid " + std::to_string(*firstCore), [&] {
        const auto now = onlyCore();
        return now && *now != *firstCore && accepts(kCorePort);
    }));
    ASSERT_TRUE(awaited("the open icon after the change of node",
                        [&] { return desktop->trayIcon(scratch()) == IconLook::Open; }));
    EXPECT_EQ(Json::parse(test::readFile(hidden() / "settings.json"))["node"], other->at("id"));
    const Fetched viaHttp = fetchThrough("http://127.0.0.1:10802", url);
    ASSERT_EQ(viaHttp.code, CURLE_OK) << curl_easy_strerror(viaHttp.code);
    EXPECT_EQ(viaHttp.body, PageServer::kPageText);
    EXPECT_NE(
        clientOutput().find("geo data in use: downloaded version " + std::to_string(kGeoVersion)),
        std::string::npos);
    EXPECT_EQ(statusThroughCore("fresh-ads.test"), 403);
    EXPECT_NE(statusThroughCore("ads.test"), 403);

    // f. Copy the port from the proxy submenu.
    ASSERT_TRUE(openMenu("Status:Open"));
    ASSERT_TRUE(choose("Proxy", "Port:10802"));
    ASSERT_TRUE(choose("Port:10802"));
    std::string copied;
    EXPECT_TRUE(awaited(
        "\"10802\" on the clipboard", [&] { return (copied = desktop->clipboard()) == "10802"; },
        10s))
        << "the clipboard holds \"" << copied << "\"";

    // g. Switch to Chinese: the next menu reads in Chinese.
    ASSERT_TRUE(openMenu("Status:Open"));
    ASSERT_TRUE(choose("Settings", "Language"));
    ASSERT_TRUE(choose("Language", "中文"));
    ASSERT_TRUE(choose("中文"));
    ASSERT_TRUE(awaited("the language choice to be saved", [&] {
        return Json::parse(test::readFile(hidden() / "settings.json")).value("language", 0) == 2;
    }));
    ASSERT_TRUE(openMenu("当前状态:开启"));
    shoot("menu-chinese.png");
    desktop->key("Escape");

    // h. A fault: the service and its relay go. The next page finds the
    // relay down, and the client's requests for another node fail.
    service->stop();
    fetchThrough("socks5h://127.0.0.1:10802", url, 3s);
    ASSERT_TRUE(awaited("the client to log the relay down", [&] {
        const auto log = hidden() / "logs" / "Kestrix.log";
        return fs::exists(log) && readFile(log).find("TaskBarIcon relay down") != std::string::npos;
    }));
    ASSERT_TRUE(openMenu("当前状态:"));

    // i. Exit from the menu: the client and its core end, and git's and
    // GNOME's proxy settings are the user's own again.
    ASSERT_TRUE(choose("退出"));
    ASSERT_TRUE(awaited(
        "the client to end", [&] { return !client->running(); }, 15s));
    EXPECT_TRUE(awaited(
        "no copy of the core to run", [&] { return processesRunning(core()).empty(); }, 5s));
    EXPECT_FALSE(accepts(kCorePort));
    expectUserProxies("after Exit");

    // The whole session's log, the file and the console (which takes every
    // request and answer), shows neither the device id nor a node's
    // password; the masked bodies are there.
    const std::string logFile = readFile(hidden() / "logs" / "Kestrix.log");
    const std::string console = clientOutput();
    for (const auto& [name, text] :
         {std::pair{"the log file", logFile}, std::pair{"the console", console}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(text.find(deviceId), std::string::npos);
        EXPECT_EQ(text.find(kNodePassword), std::string::npos);
        EXPECT_EQ(text.find(kPassword), std::string::npos);
        EXPECT_NE(text.find(R"("uuid":"******")"), std::string::npos);
    }
    EXPECT_NE(logFile.find("Network post url="), std::string::npos)
        << "the fault's failed requests are in the file";
    const auto others = findProcessesNamed({"kestrix"});
    if (!others.empty()) {
        std::cout << "note: " << others.size()
                  << " process(es) named kestrix run from elsewhere on this machine\n";
    }
}

}  // namespace
}  // namespace kestrix::test
