// The Windows client from outside under Wine, as a person uses it: the
// cross-built kestrix-client.exe and kestrix.exe, installed (copied) into
// the profile of a Wine user whose name is Chinese, against the local
// service with its relay, on a private desktop (Xvfb, trayer as the tray
// host). Input is synthetic (XTEST); the test reads back the screen,
// Windows' windows and processes (winlook.exe), Wine's registry, the files
// in the profile and the service's records.
//
// The prefix lives in build/e2e-windows/prefix and is reused between runs;
// each test puts the client's files and registry values back first, and
// ends every Wine program of the prefix (and only those) when it is done.
// Screenshots land in build/e2e-windows.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <iostream>

#include "src/crypt/Aescrypt.h"
#include "src/fileTools/JsonText.h"
#include "tests/e2e/ClientWorld.h"
#include "tests/e2e/Desktop.h"
#include "tests/e2e/WinePrefix.h"
#include "tests/integration/test_core_support.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ServiceClient.h"

namespace kestrix::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

const fs::path kDist = test::paths::windowsDist;
const fs::path kInstaller = test::paths::windowsInstaller;
const fs::path kWork = std::string(test::paths::binaryDir) + "/e2e-windows";
constexpr const char* kUser = "张伟";
constexpr const char* kEmail = "windows@kestrix.test";
constexpr const char* kPassword = "Windows-pass-7";
constexpr int kCorePort = 10802;
const std::string kInternetSettings =
    R"(HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Internet Settings)";
const std::string kUninstallKey =
    R"(HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrix)";
// What the client shows, in English (the Wine user's locale is en-US).
constexpr const char* kRunning = "The program is running.";
constexpr const char* kUpdateAsk = "A new version is detected. Do you want to upgrade?";
constexpr const char* kRefused =
    "The signature of the update could not be verified. It was not run.";
constexpr const char* kNotAnnounced =
    "The update is not the version that was announced. It was not run.";
// The version the service announces; the build's own installer is older.
constexpr const char* kAnnounced = "1.3.1";
// The tray menu in every state: status, toggle, refresh, node, proxy,
// settings, update, exit.
constexpr std::size_t kMenuRows = 8;

// GET `url` with the core as HTTP proxy, as Windows' system proxy uses it.
Fetched fetchThroughCore(const std::string& url) {
    return fetchThrough("http://127.0.0.1:" + std::to_string(kCorePort), url);
}

std::string withCrLf(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return out;
}

// A REG_MULTI_SZ value of ASCII strings as a .reg file in this encoding
// (UTF-8, not UTF-16) writes it: hex(7), a byte a character, each string and
// the list ended by a zero.
std::string multiString(const std::vector<std::string>& strings) {
    std::string hex = "hex(7):";
    char byte[8];
    for (const std::string& text : strings) {
        for (const char c : text + std::string(1, '\0')) {
            std::snprintf(byte, sizeof byte, "%02x,", static_cast<unsigned char>(c));
            hex += byte;
        }
    }
    return hex + "00";
}

std::string describeWindows(const std::vector<WineWindow>& windows) {
    std::string text;
    for (const WineWindow& w : windows) {
        text += w.className + " '" + w.text + "' pid " + std::to_string(w.pid) + "\n";
        for (const WineWindow& c : w.children) {
            text +=
                "  " + c.className + " '" + c.text + "'" + (c.checked ? " [checked]" : "") + "\n";
        }
    }
    return text.empty() ? "(no windows)\n" : text;
}

std::string tail(const std::string& text, std::size_t size) {
    return text.size() > size ? "..." + text.substr(text.size() - size) : text;
}

std::string fileText(const fs::path& file) {
    return fs::exists(file) ? readFile(file) : "";
}

class WindowsStory : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"Xvfb", "trayer", "xdotool", "import", "convert", "dbus-daemon",
                                    "wine", "wineboot", "wineserver", "osslsigncode"}) {
            ASSERT_TRUE(programExists(program))
                << program << " is missing; scripts/install-deps installs it";
        }
        ASSERT_TRUE(fs::exists(kDist / "kestrix-client.exe"))
            << "no Windows client in " << kDist << "; scripts/build-windows makes it";
        fs::create_directories(kWork);
        fs::create_directories(scratch());
        for (const char* log : {"client.out", "second.out"}) {
            fs::remove(kWork / log);
        }

        service = std::make_unique<DevService>(std::nullopt, DevService::Relay::On);
        // The relay's port is known only now, so the node list is scripted.
        const Json nodes =
            nodeList(service->relayPort(), {{"Tokyo 1", "Japan"}, {"Tokyo 2", "Japan"}});
        service->override(
            {{"path", "/v2/node/all"},
             {"body", Json{{"code", 200}, {"message", "ok"}, {"data", nodes}}.dump()}});
        uid = service->addUser({{"email", kEmail},
                                {"password", kPassword},
                                {"member_type", 2},
                                {"member_validity_time", std::time(nullptr) + 3 * 86400}})["uid"];
        page = std::make_unique<PageServer>("127.0.0.2");
        desktop = startDesktop();

        auto env = desktop->environment();
        env.merge(std::map<std::string, std::string>{
            // The installed copy's deploy.json is found beside the client;
            // its settings are overridden here, as README describes.
            {"KESTRIX_RESOURCE_BASE", ""},
            {"KESTRIX_BASE_API", service->baseApi()},
            {"KESTRIX_HTML_API", service->htmlApi()},
            {"KESTRIX_SERVICE_DOMAIN", "kestrix.localhost"},
            {"KESTRIX_COMMON_KEY", kTestCommonKey},
            {"KESTRIX_CORE_KEY", kTestCoreKey},
            {"KESTRIX_ACCESS_KEY", kTestAccessKey},
            {"KESTRIX_GEO_KEY", service->geoKey()},
            {"KESTRIX_CORE_LOG", "debug"},
            {"http_proxy", ""},
            {"https_proxy", ""},
            {"all_proxy", ""},
            {"HTTP_PROXY", ""},
            {"HTTPS_PROXY", ""},
            {"ALL_PROXY", ""}});
        wine = std::make_unique<WinePrefix>(kWork / "prefix", kUser, env, test::paths::winlook);
        // Windows falls back from its interface fonts to a Chinese one for
        // the characters they lack; Wine's fonts have none, so the fallback
        // is the CJK font of this machine (scripts/install-deps installs it).
        std::string links =
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\"
            "CurrentVersion\\FontLink\\SystemLink]\r\n";
        // (Tahoma and its aliases: the system's font; the others: what a
        // font that names no face may become.)
        for (const char* face :
             {"Tahoma", "MS Shell Dlg", "MS Shell Dlg 2", "Microsoft Sans Serif", "Segoe UI",
              "Arial", "Times New Roman", "MS Sans Serif", "DejaVu Sans", "DejaVu Serif"}) {
            links += std::string("\"") + face +
                     "\"=" + multiString({"wqy-microhei.ttc,WenQuanYi Micro Hei"}) + "\r\n";
        }
        wine->importRegistry(links);
        ASSERT_NO_FATAL_FAILURE(install());
    }

    void TearDown() override {
        if (HasFailure()) {
            const std::string name =
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
            if (desktop && desktop->screenshot(kWork / ("failed-" + name + ".png"))) {
                std::cout << "screen at the failure: " << (kWork / ("failed-" + name + ".png"))
                          << "\n";
            }
            if (wine) {
                std::cout << "windows:\n" << describeWindows(wine->windows());
                std::cout << "client log (tail):\n"
                          << tail(fileText(hidden() / "logs" / "Kestrix.log"), 3000) << "\n";
            }
            std::cout << "client output (tail):\n"
                      << tail(fileText(kWork / "client.out"), 3000) << "\n";
            std::cout << "service output (tail):\n"
                      << tail(service ? service->output() : "", 2000) << "\n";
        }
        // Wine's programs end before the desktop they show on.
        if (wine) {
            wine->endAll();
        }
    }

    fs::path scratch() const { return kWork / "scratch"; }
    fs::path installDir() const {
        return wine->profile() / "AppData" / "Local" / "Programs" / "Kestrix";
    }
    fs::path hidden() const { return wine->profile() / ".Kestrix"; }
    std::string clientExe() const { return wine->windowsPath(installDir() / "kestrix-client.exe"); }

    // The installed form in the user's programs folder, as the installer
    // lays it out, trusting the local service's CA; its geo data sends
    // 127.0.0.2 (the page server) through the relay. Nothing of an earlier
    // run is left: client files, the installer's traces, the LAN proxy.
    void install() {
        fs::remove_all(installDir());
        fs::remove_all(hidden());
        fs::remove(wine->profile() /
                   "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Kestrix.lnk");
        fs::create_directories(installDir().parent_path());
        fs::copy(kDist, installDir(), fs::copy_options::recursive);
        useServiceResources();
        wine->importRegistry("Windows Registry Editor Version 5.00\r\n\r\n[-" + kUninstallKey +
                             "]\r\n\r\n[" + kInternetSettings +
                             "]\r\n\"ProxyEnable\"=dword:00000000\r\n\"ProxyServer\"=-\r\n"
                             "\"ProxyOverride\"=-\r\n");
        ASSERT_EQ(wine->registryValue(kInternetSettings, "ProxyEnable"), "0x0");
    }

    void useServiceResources() {
        const CoreResources resources(service->caFile());
        for (const char* file : {"cacert.pem", "geoip.dat", "geosite.dat"}) {
            fs::copy_file(resources.path() / file, installDir() / "win" / file,
                          fs::copy_options::overwrite_existing);
        }
    }

    // The session as the client stores it after an e-mail sign-in: the
    // common cipher's text of the record, in CR LF lines.
    void storeSession() {
        const nlohmann::ordered_json session = {
            {"uid", uid}, {"email", kEmail}, {"password", kPassword}};
        writeFile(hidden() / "session.json",
                  withCrLf(Aescrypt(kTestCommonKey)
                               .aesencrypt(jsontext::dump(session, jsontext::Chars::Ascii))));
    }

    void startClient() { client = wine->start({clientExe()}, kWork / "client.out"); }

    template <typename Condition>
    ::testing::AssertionResult awaited(const std::string& what, Condition condition,
                                       std::chrono::milliseconds limit = 30s) {
        if (waitFor(condition, limit)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << "waited " << std::chrono::duration_cast<std::chrono::seconds>(limit).count()
               << " s for " << what
               << (client && !client->running() ? " (the client has ended)" : "");
    }

    std::optional<WineWindow> awaitWindow(const std::string& text,
                                          std::chrono::milliseconds limit = 30s) {
        std::optional<WineWindow> found;
        waitFor([&] { return (found = windowShowing(wine->windows(), text)).has_value(); }, limit);
        return found;
    }

    std::vector<WineWindow> trayIcons() const {
        return windowsOfClass(wine->windows(), "__winex11_tray_icon");
    }

    ::testing::AssertionResult connected() {
        if (auto waited = awaited(
                "the tray icon in trayer", [&] { return !trayIcons().empty(); }, 60s);
            !waited) {
            return waited;
        }
        if (auto waited = awaited(
                "the core to accept on 127.0.0.1:10802", [] { return accepts(kCorePort); }, 60s);
            !waited) {
            return waited;
        }
        return awaited("the open (teal) tray icon in trayer's panel", [&] {
            const Rect panel = desktop->trayArea();
            const auto icons = trayIcons();
            return !icons.empty() && inside(icons.front().rect, panel) &&
                   desktop->trayIcon(scratch()) == IconLook::Open;
        });
    }

    static bool inside(const Rect& inner, const Rect& outer) {
        return inner.x >= outer.x && inner.y >= outer.y &&
               inner.x + inner.width <= outer.x + outer.width &&
               inner.y + inner.height <= outer.y + outer.height;
    }

    int signIns() {
        int count = 0;
        for (const Json& request : service->requests()) {
            count += request["path"] == "/v2/user/login";
        }
        return count;
    }

    void rightClick(int x, int y) const {
        runProgram(
            {"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "3"},
            desktop->environment(), 10s);
    }

    void shoot(const std::string& name, const Rect& area) const {
        const fs::path file = kWork / name;
        if (desktop->screenshot(file, area)) {
            std::cout << "screenshot: " << file.string() << std::endl;
        }
    }

    // Right-clicks a tray icon until the client's popup menu shows, and reads
    // its rows. Another icon of the client's may sit beside the menu's own
    // (the toolkit shows notifications through one), so each is tried.
    ::testing::AssertionResult openMenu(std::vector<MenuRow>& rows, const std::string& shot = "") {
        for (int attempt = 0; attempt < 6; ++attempt) {
            const auto icons = trayIcons();
            if (icons.empty()) {
                std::this_thread::sleep_for(500ms);
                continue;
            }
            const Rect icon = icons[static_cast<std::size_t>(attempt) % icons.size()].rect;
            rightClick(icon.centreX(), icon.centreY());
            std::vector<WineWindow> menus;
            if (!waitFor(
                    [&] { return !(menus = windowsOfClass(wine->windows(), "#32768")).empty(); },
                    3s)) {
                continue;
            }
            const Rect menu = menus.front().rect;
            // The pointer leaves the icon, so that the icon's tooltip does
            // not lie over the rows; it stays off the menu, whose items it
            // would highlight.
            runProgram({"xdotool", "mousemove", "--sync", "0", "0"}, desktop->environment(), 10s);
            // Read once the toolkit has drawn every row.
            waitFor(
                [&] { return (rows = menuRows(*desktop, menu, scratch())).size() == kMenuRows; },
                3s);
            if (!shot.empty()) {
                shoot(shot, around({menu, icon}, 8));
            }
            if (rows.size() != kMenuRows) {
                return ::testing::AssertionFailure()
                       << "the tray menu shows " << rows.size() << " rows, not " << kMenuRows;
            }
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "no tray menu opened; the windows were:\n"
                                             << describeWindows(wine->windows());
    }

    void clickRow(const MenuRow& row) const {
        desktop->click(row.rect.centreX(), row.rect.centreY());
    }

    ::testing::AssertionResult clickButton(const WineWindow& window, const std::string& label) {
        const WineWindow* button = window.child(label);
        if (!button) {
            return ::testing::AssertionFailure() << "no \"" << label << "\" in:\n"
                                                 << describeWindows({window});
        }
        desktop->click(button->rect.centreX(), button->rect.centreY());
        return ::testing::AssertionSuccess();
    }

    // Offers version kAnnounced with `installer` on the download site, chooses
    // the update item and confirms the question.
    ::testing::AssertionResult chooseUpdate(const std::string& installer,
                                            const std::string& shot = "") {
        writeFile(service->downloads() / "KestrixInstaller.exe", installer);
        service->setVersion(kAnnounced);
        std::vector<MenuRow> rows;
        if (auto opened = openMenu(rows); !opened) {
            return opened;
        }
        const MenuRow& update = rows[rows.size() - 2];
        if (!update.enabled) {
            return ::testing::AssertionFailure() << "the update item is not offered (greyed)";
        }
        clickRow(update);
        const auto question = awaitWindow(kUpdateAsk);
        if (!question) {
            return ::testing::AssertionFailure()
                   << "no question about the new version; the windows were:\n"
                   << describeWindows(wine->windows());
        }
        if (!shot.empty()) {
            shoot(shot, question->rect);
        }
        return clickButton(*question, "OK");
    }

    // The build's installer made again for version kAnnounced, signed by
    // us, kept beside the prefix while it is newer than the build's; empty
    // (with a failure) when it cannot be made.
    fs::path announcedInstaller() {
        const fs::path made = kWork / (std::string("KestrixInstaller-") + kAnnounced + ".exe");
        if (fs::exists(made) && fs::last_write_time(made) > fs::last_write_time(kInstaller)) {
            return made;
        }
        const auto result =
            runProgram({std::string(test::paths::sourceDir) + "/scripts/windows-installer",
                        test::paths::windowsDist, made.string(),
                        (kInstaller.parent_path() / "dev-certs").string(), kAnnounced},
                       {}, 300s);
        if (result.status != 0) {
            ADD_FAILURE() << "no installer for " << kAnnounced << ": " << result.output;
            return {};
        }
        return made;
    }

    std::unique_ptr<DevService> service;
    Json uid;
    std::unique_ptr<PageServer> page;
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<WinePrefix> wine;
    std::unique_ptr<ChildProcess> client;
};

// The login window, its QR view and the tray menu in either language: the
// locale's (English for this Wine user) and the one that the settings name.
// The pictures are those of the README (scripts/demo --pictures).
TEST_F(WindowsStory, LoginWindowQrViewAndTrayMenuInEitherLanguage) {
    struct Language {
        std::optional<int> setting;  // the settings file's "language", if any
        std::string suffix;          // of the pictures' names
        std::string trial;           // the login window's trial button
        std::string qrTitle;         // the QR view's title
    };
    const Language languages[] = {{std::nullopt, "", "Trial", "QR code Login"},
                                  {2, "-chinese", "试用", "手机扫码登录"}};
    for (const Language& language : languages) {
        SCOPED_TRACE("pictures " + (language.suffix.empty() ? "in English" : language.suffix));
        fs::remove_all(hidden());
        if (language.setting) {
            writeFile(hidden() / "settings.json", Json{{"language", *language.setting}}.dump());
        }
        startClient();
        std::optional<WineWindow> login;
        ASSERT_TRUE(awaited(
            "the login window with its two text fields and the trial button",
            [&] {
                for (const WineWindow& w : wine->windows()) {
                    int fields = 0;
                    for (const WineWindow& c : w.children) {
                        fields += c.className == "Edit" || c.className == "EDIT";
                    }
                    if (w.text == "Kestrix" && fields >= 2 && w.shows(language.trial)) {
                        login = w;
                    }
                }
                return login.has_value();
            },
            60s))
            << describeWindows(wine->windows());
        // Give the toolkit a moment to paint the window before it is saved.
        std::this_thread::sleep_for(1s);
        shoot("login" + language.suffix + ".png", login->rect);
        EXPECT_TRUE(fs::is_directory(hidden())) << "no hidden folder in the Chinese-named profile";
        EXPECT_FALSE(fs::exists(hidden() / "session.json"));

        // The QR view: the button without a label at the window's top right.
        const WineWindow* toQr = nullptr;
        for (const WineWindow& c : login->children) {
            if (c.className == "Button" && c.text.empty() && c.rect.y < login->rect.y + 80 &&
                (!toQr || c.rect.x > toQr->rect.x)) {
                toQr = &c;
            }
        }
        ASSERT_NE(toQr, nullptr) << describeWindows({*login});
        desktop->click(toQr->rect.centreX(), toQr->rect.centreY());
        ASSERT_TRUE(awaited("the QR view and its code", [&] {
            const auto shown = windowShowing(wine->windows(), language.qrTitle);
            return shown && fs::exists(hidden() / "code.png");
        }));
        std::this_thread::sleep_for(1s);
        const std::string qrShot = "qrcode" + language.suffix + ".png";
        shoot(qrShot, login->rect);
        const std::string payload = scannedQrText(hidden() / "code.png");
        EXPECT_FALSE(payload.empty());
        EXPECT_EQ(scannedQrText(kWork / qrShot), payload) << "the code on the screen";
        wine->endAll();

        // The tray menu once signed in.
        storeSession();
        startClient();
        ASSERT_TRUE(connected());
        std::vector<MenuRow> rows;
        ASSERT_TRUE(openMenu(rows, "menu" + language.suffix + ".png"));
        clickRow(rows.back());
        ASSERT_TRUE(awaited(
            "the client to end", [&] { return !client->running(); }, 20s));
        wine->endAll();
    }
}

TEST_F(WindowsStory, StoredSessionConnectsRefusesASecondCopyAndExitsFromTheTray) {
    // Signed in from the stored session: tray icon, core, connection.
    storeSession();
    startClient();
    ASSERT_TRUE(connected());
    EXPECT_TRUE(wine->running("kestrix.exe"));

    // The core configuration in the Windows form: the whole record as
    // cipher text in CR LF lines, naming the files in the Chinese-named
    // profile in UTF-8.
    const std::string raw = readFile(hidden() / "config.json");
    std::string text;
    std::vector<std::string> lines(1);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\n') {
            EXPECT_TRUE(i > 0 && raw[i - 1] == '\r') << "a line of config.json ends in a bare LF";
            lines.emplace_back();
        } else if (raw[i] != '\r') {
            lines.back() += raw[i];
        }
        if (raw[i] != '\r') {
            text += raw[i];
        }
    }
    ASSERT_GT(lines.size(), 2u) << raw;
    for (std::size_t i = 0; i + 1 < lines.size() && !lines[i + 1].empty(); ++i) {
        EXPECT_EQ(lines[i].size(), 76u) << "line " << i << " of config.json";
    }
    const Json record = Json::parse(Aescrypt(kTestCoreKey).aesdecrypt(text));
    EXPECT_EQ(record["local_port"], kCorePort);
    EXPECT_EQ(record["remote_addr"], "127.0.0.1");
    EXPECT_EQ(record["remote_port"], service->relayPort());
    EXPECT_EQ(record["router"]["geoip"], wine->windowsPath(installDir() / "win" / "geoip.dat"));
    // Signed in as this Windows device, which the relay now accepts.
    const std::string uuid = record["password"].at(0);
    std::optional<Json> login;
    for (const Json& request : service->requests()) {
        if (request["path"] == "/v2/user/login") {
            login = Json::parse(request["body"].get<std::string>());
        }
    }
    ASSERT_TRUE(login) << "no sign-in reached the service";
    EXPECT_EQ((*login)["package_id"], "com.larkhaven.windows");
    EXPECT_EQ((*login)["uuid"], uuid);
    EXPECT_EQ((*login)["email"], kEmail);

    // A page through 127.0.0.1:10802 as an HTTP proxy, carried by the relay
    // (127.0.0.2 stands in for a public address).
    const Fetched fetched = fetchThroughCore(page->url("/page"));
    ASSERT_EQ(fetched.code, CURLE_OK) << curl_easy_strerror(fetched.code);
    EXPECT_EQ(fetched.body, PageServer::kPageText);
    const std::string carried =
        "carrying a connection to 127.0.0.2:" + std::to_string(page->port());
    EXPECT_TRUE(awaited(
        "the relay to report the connection",
        [&] { return service->output().find(carried) != std::string::npos; }, 5s));

    // The LAN proxy, as WinINet wrote it into Wine's registry.
    EXPECT_EQ(wine->registryValue(kInternetSettings, "ProxyEnable"), "0x1");
    EXPECT_EQ(wine->registryValue(kInternetSettings, "ProxyServer"), "127.0.0.1:10802");

    // A second copy says that the program is running, and ends once told OK.
    auto second = wine->start({clientExe()}, kWork / "second.out");
    const auto warning = awaitWindow(kRunning, 60s);
    ASSERT_TRUE(warning) << "no box saying \"" << kRunning << "\"; the windows were:\n"
                         << describeWindows(wine->windows());
    EXPECT_EQ(warning->text, "Warning");
    shoot("second-copy.png", warning->rect);
    ASSERT_TRUE(clickButton(*warning, "OK"));
    ASSERT_TRUE(awaited(
        "the second copy to end", [&] { return !second->running(); }, 20s));
    EXPECT_EQ(second->wait(0ms), 0);
    EXPECT_TRUE(client->running());
    EXPECT_TRUE(accepts(kCorePort));

    // Exit from the tray menu: the client and its core end and the LAN
    // proxy is off again.
    std::vector<MenuRow> rows;
    ASSERT_TRUE(openMenu(rows));
    clickRow(rows.back());
    ASSERT_TRUE(awaited(
        "the client to end", [&] { return !client->running(); }, 20s));
    EXPECT_TRUE(awaited(
        "kestrix.exe to end", [&] { return !wine->running("kestrix.exe"); }, 10s));
    EXPECT_FALSE(accepts(kCorePort));
    EXPECT_EQ(wine->registryValue(kInternetSettings, "ProxyEnable"), "0x0");
}

// Geo data that the download site offers signed with the deployment's key
// is downloaded after sign-in into the profile's hidden folder; the next
// start of the core runs on it, and still reaches the relay (the core takes
// its CA bundle from beside the geo data, where the client puts a copy).
TEST_F(WindowsStory, SignedGeoDataIsDownloadedAndTheNextCoreRunsOnIt) {
    const std::uint64_t version = 2027010413;
    const fs::path pair = kWork / "fresh-geo";
    fs::create_directories(pair);
    fs::copy_file(installDir() / "win" / "geoip.dat", pair / "geoip.dat",
                  fs::copy_options::overwrite_existing);
    writeFile(pair / "geosite.dat", "kestrix-geosite 1\ncategory-ads full:fresh-ads.test\n");
    const auto signed_ =
        runProgram({std::string(test::paths::sourceDir) + "/scripts/geo-sign", "--key",
                    service->geoSigningKey().string(), "--out", service->downloads().string(),
                    "--version", std::to_string(version), pair.string()});
    ASSERT_EQ(signed_.status, 0) << signed_.output;

    storeSession();
    startClient();
    ASSERT_TRUE(connected());
    const std::string accepted = "geo data update accepted: version " + std::to_string(version);
    ASSERT_TRUE(awaited("the signed geo data to be accepted", [&] {
        return fileText(hidden() / "logs" / "Kestrix.log").find(accepted) != std::string::npos;
    }));
    std::vector<MenuRow> rows;
    ASSERT_TRUE(openMenu(rows));
    clickRow(rows.back());
    ASSERT_TRUE(awaited(
        "the client to end", [&] { return !client->running(); }, 20s));
    ASSERT_TRUE(awaited(
        "kestrix.exe to end", [&] { return !wine->running("kestrix.exe"); }, 10s));

    startClient();
    ASSERT_TRUE(connected());
    const std::string raw = readFile(hidden() / "config.json");
    std::string text;
    std::copy_if(raw.begin(), raw.end(), std::back_inserter(text),
                 [](char c) { return c != '\r'; });
    const Json record = Json::parse(Aescrypt(kTestCoreKey).aesdecrypt(text));
    const fs::path folder = hidden() / "geo" / std::to_string(version);
    EXPECT_EQ(record["router"]["geoip"], wine->windowsPath(folder / "geoip.dat"));
    EXPECT_EQ(record["router"]["geosite"], wine->windowsPath(folder / "geosite.dat"));
    const Fetched carried = fetchThroughCore(page->url("/page"));
    EXPECT_EQ(carried.body, PageServer::kPageText) << curl_easy_strerror(carried.code);
    EXPECT_EQ(fetchThroughCore("http://fresh-ads.test/page").status, 403);

    ASSERT_TRUE(openMenu(rows));
    clickRow(rows.back());
    EXPECT_TRUE(awaited(
        "the client to end", [&] { return !client->running(); }, 20s));
}

// A client ended by TerminateProcess (taskkill /F, as Task Manager or a
// crash ends it) has no chance to give anything back: its guardian, a second
// kestrix-client.exe that the client started, puts the user's own LAN
// settings back within 2 s, and ends.
TEST_F(WindowsStory, TerminatedClientsGuardianGivesTheUsersLanSettingsBackWithinTwoSeconds) {
    wine->importRegistry("Windows Registry Editor Version 5.00\r\n\r\n[" + kInternetSettings +
                         "]\r\n\"ProxyEnable\"=dword:00000001\r\n"
                         "\"ProxyServer\"=\"proxy.user.test:3128\"\r\n"
                         "\"ProxyOverride\"=\"<local>\"\r\n");
    const auto usersOwn = [&] {
        return wine->registryValue(kInternetSettings, "ProxyServer") == "proxy.user.test:3128" &&
               wine->registryValue(kInternetSettings, "ProxyEnable") == "0x1";
    };
    ASSERT_TRUE(usersOwn());
    storeSession();
    startClient();
    ASSERT_TRUE(connected());
    ASSERT_EQ(wine->registryValue(kInternetSettings, "ProxyServer"), "127.0.0.1:10802");

    // The guardian names itself in the client's log; the other copy is the
    // client.
    const std::string log = fileText(hidden() / "logs" / "Kestrix.log");
    const auto named = log.find("Guardian pid=");
    ASSERT_NE(named, std::string::npos) << "the client started no guardian:\n" << tail(log, 3000);
    const int guardian = std::stoi(log.substr(named + 13));
    std::vector<int> copies = wine->processIds("kestrix-client.exe");
    ASSERT_EQ(copies.size(), 2u);
    ASSERT_NE(std::find(copies.begin(), copies.end(), guardian), copies.end());
    std::erase(copies, guardian);

    ASSERT_EQ(wine->run({"taskkill", "/F", "/PID", std::to_string(copies.front())}).status, 0);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_TRUE(awaited("the user's own LAN settings", usersOwn, 2s));
    std::cout << "the user's own LAN settings were back after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - killed)
                     .count()
              << " ms (taskkill returned at 0; polled through wine reg)" << std::endl;
    EXPECT_EQ(wine->registryValue(kInternetSettings, "ProxyOverride"), "<local>");
    EXPECT_TRUE(awaited(
        "the guardian to end", [&] { return wine->processIds("kestrix-client.exe").empty(); },
        10s));
    EXPECT_FALSE(fs::exists(hidden() / "system-proxy.json"));
}

TEST_F(WindowsStory, UpdateRefusesAnUnsignedAlteredOrForeignInstallerAndRunsNothing) {
    ASSERT_TRUE(fs::exists(kInstaller)) << "no signed installer at " << kInstaller;
    storeSession();
    startClient();
    ASSERT_TRUE(connected());

    const fs::path announced = announcedInstaller();
    ASSERT_FALSE(announced.empty());
    const std::string signedInstaller = readFile(announced);
    const fs::path unsignedFile = scratch() / "unsigned.exe";
    fs::remove(unsignedFile);
    const auto stripped = runProgram({"osslsigncode", "remove-signature", "-in", announced.string(),
                                      "-out", unsignedFile.string()});
    ASSERT_EQ(stripped.status, 0) << stripped.output;
    // One byte changed well inside the signed content.
    std::string altered = signedInstaller;
    altered[altered.size() / 3] = static_cast<char>(altered[altered.size() / 3] ^ 0x01);

    // Signed and verifying, by the same authority's certificate for another
    // publisher (Wine's verifier takes any signer: the name check is ours).
    const fs::path certs = kInstaller.parent_path() / "dev-certs";
    const fs::path otherFile = scratch() / "other-publisher.exe";
    fs::remove(otherFile);
    const auto resigned =
        runProgram({"osslsigncode", "sign", "-certs", (certs / "other-codesign.pem").string(),
                    "-key", (certs / "other-codesign.key").string(), "-n", "Kestrix", "-h",
                    "sha256", "-in", unsignedFile.string(), "-out", otherFile.string()});
    ASSERT_EQ(resigned.status, 0) << resigned.output;

    struct Case {
        const char* name;
        std::string installer;
        const char* notice;
    };
    const Case cases[] = {{"unsigned", readFile(unsignedFile), kRefused},
                          {"altered", altered, kRefused},
                          {"another-publisher", readFile(otherFile), kRefused},
                          // Ours, signed, but older than the announced version.
                          {"older", readFile(kInstaller), kNotAnnounced}};
    // Wine keeps a notification up for ten seconds, clicked or not: the
    // second one is told from the first by its window.
    std::string earlierNotice;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(chooseUpdate(c.installer, "update-question.png"));
        // Reported in a notification; the installer never runs.
        bool installerRan = false;
        std::optional<WineWindow> notice;
        ASSERT_TRUE(awaited("the notification of the refused update", [&] {
            installerRan = installerRan || wine->running("KestrixInstaller.exe");
            notice = windowShowing(wine->windows(), c.notice);
            return notice && notice->handle != earlierNotice;
        }));
        earlierNotice = notice->handle;
        shoot(std::string("refused-") + c.name + ".png", notice->rect);
        EXPECT_FALSE(installerRan || wine->running("KestrixInstaller.exe"));
        EXPECT_EQ(fileText(hidden() / "KestrixInstaller.exe"), c.installer)
            << "the installer was not downloaded into " << hidden();
        EXPECT_FALSE(fs::exists(installDir() / "uninstall.exe"));
        EXPECT_FALSE(wine->registryValue(kUninstallKey, "DisplayName"));
        EXPECT_TRUE(client->running());
        EXPECT_TRUE(accepts(kCorePort));
    }

    // Idle again: the update item is offered once more, and Exit works.
    std::vector<MenuRow> rows;
    ASSERT_TRUE(openMenu(rows, "menu-after-refusal.png"));
    EXPECT_TRUE(rows[rows.size() - 2].enabled) << "the update item stays greyed";
    clickRow(rows.back());
    EXPECT_TRUE(awaited(
        "the client to end", [&] { return !client->running(); }, 20s));
}

TEST_F(WindowsStory, UpdateRunsTheSignedInstallerAndTheClientMakesWayForTheNewOne) {
    ASSERT_TRUE(fs::exists(kInstaller)) << "no signed installer at " << kInstaller;
    storeSession();
    startClient();
    ASSERT_TRUE(connected());

    const fs::path announced = announcedInstaller();
    ASSERT_FALSE(announced.empty());
    const std::string installer = readFile(announced);
    ASSERT_TRUE(chooseUpdate(installer));
    // The installer runs from the hidden folder and installs over the
    // running client and core, which it sets aside.
    const auto finish = awaitWindow("Finish", 120s);
    ASSERT_TRUE(finish) << "the installer's finish page did not show; the windows were:\n"
                        << describeWindows(wine->windows());
    shoot("installer.png", finish->rect);
    EXPECT_TRUE(wine->running("KestrixInstaller.exe"));
    EXPECT_EQ(fileText(hidden() / "KestrixInstaller.exe"), installer);
    EXPECT_TRUE(fs::exists(installDir() / "uninstall.exe"));
    EXPECT_TRUE(fs::exists(installDir() / "kestrix-client.exe.old"));
    EXPECT_EQ(wine->registryValue(kUninstallKey, "DisplayName"), "Kestrix");
    EXPECT_TRUE(client->running()) << "the client did not wait for the installer";

    // The installer brings the build's development CA and the shipped geo
    // data; the local service here has a CA of its own, so the test's
    // resources are put back before the new client starts.
    useServiceResources();
    const WineWindow* run = finish->child("Run Kestrix");
    ASSERT_TRUE(run) << describeWindows({*finish});
    EXPECT_TRUE(run->checked);
    ASSERT_TRUE(clickButton(*finish, "Finish"));

    // The installer ends, the client that started it exits, and the new
    // client (started by the finish page) signs in and connects.
    ASSERT_TRUE(awaited(
        "the client to exit after the installer", [&] { return !client->running(); }, 30s));
    EXPECT_FALSE(wine->running("KestrixInstaller.exe"));
    EXPECT_TRUE(awaited(
        "the new client to sign in and connect",
        [&] {
            return signIns() == 2 && wine->running("kestrix-client.exe") && accepts(kCorePort) &&
                   wine->registryValue(kInternetSettings, "ProxyEnable") == "0x1";
        },
        60s));
    EXPECT_FALSE(windowShowing(wine->windows(), kRunning))
        << "the new client found the old one still running";
}

}  // namespace
}  // namespace kestrix::test
