#include "tests/e2e/ClientWorld.h"

#include <signal.h>

#include <sstream>

#include "tests/support/BuildPaths.h"

namespace kestrix::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

Json nodeList(int relayPort, const std::vector<std::pair<std::string, std::string>>& places) {
    Json nodes = Json::array();
    int id = 1;
    for (const auto& [name, country] : places) {
        nodes.push_back({{"id", id},
                         {"name", name},
                         {"country", country},
                         {"ip", "127.0.0." + std::to_string(10 + id)},
                         {"host", "127.0.0.1"},
                         {"port", relayPort}});
        ++id;
    }
    return nodes;
}

Fetched fetchThrough(const std::string& proxy, const std::string& url,
                     std::chrono::milliseconds limit) {
    Fetched result;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* body) {
            static_cast<std::string*>(body)->append(data, size * count);
            return size * count;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    result.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_cleanup(curl);
    return result;
}

std::string lastRegisteredIp(DevService& service) {
    std::string ip;
    // Runs through all requests so that the last registration wins. The body is JSON held as a
    // string, hence the second parse; a registration without an ip gives "".
    for (const auto& request : service.requests()) {
        if (request["path"] == "/v2/node/register") {
            ip = Json::parse(request["body"].get<std::string>()).value("ip", "");
        }
    }
    return ip;
}

const fs::path ClientWorld::kClient = std::string(test::paths::binaryDir) + "/kestrix-client";

CoreReaper::~CoreReaper() {
    // The processes are looked up only now, so a core that was started late or restarted is found
    // too.
    for (const int pid : processesRunning(core_)) {
        ::kill(pid, SIGKILL);
    }
}

void ClientWorld::requirePrograms(const std::vector<std::string>& programs) {
    for (const std::string& program : programs) {
        // A failed ASSERT leaves only this function. A caller that must not go on has to check
        // HasFatalFailure() itself; the same holds for setUserProxies().
        ASSERT_TRUE(programExists(program))
            << program << " is missing; scripts/install-deps installs it";
    }
}

void ClientWorld::layOutResources(const DevService& service) const {
    const CoreResources coreFiles(service.caFile());
    // copy_file makes no folders, so this comes first. It also throws when the target exists, so a
    // world can be laid out only once.
    fs::create_directories(resources() / "linux");
    fs::copy_file(service.deployFolder() / "deploy.json", resources() / "deploy.json");
    for (const auto& entry : fs::directory_iterator(fs::path(test::paths::sourceDir) / "linux")) {
        if (entry.path().extension() == ".png") {
            fs::copy_file(entry.path(), resources() / "linux" / entry.path().filename());
        }
    }
    for (const char* file : {"cacert.pem", "geoip.dat", "geosite.dat"}) {
        fs::copy_file(coreFiles.path() / file, resources() / "linux" / file);
    }
    // The core gets a path inside this world, and onlyCore() looks for its processes by that path.
    fs::copy_file(test::paths::coreBin, core());
}

namespace {

constexpr const char* kUserKdeProxy = "http://proxy.user.test 3128";

}  // namespace

void ClientWorld::playKde(const fs::path& tool) {
    fs::create_directories(kdeTools());
    for (const char* name : {"kwriteconfig5", "kreadconfig5"}) {
        fs::create_symlink(tool, kdeTools() / name);
    }
    kde_ = true;
}

std::string ClientWorld::kdeKey(const std::string& key) const {
    const auto got = runProgram({(kdeTools() / "kreadconfig5").string(), "--file", "kioslaverc",
                                 "--group", "Proxy Settings", "--key", key},
                                userEnvironment(), 20s);
    return got.output.substr(0, got.output.find('\n'));
}

int ClientWorld::kdeWritesBy(int pid) const {
    if (!fs::exists(kdeLog())) {
        return 0;
    }
    std::istringstream log(readFile(kdeLog()));
    int writes = 0;
    for (std::string line; std::getline(log, line);) {
        writes += line.rfind(std::to_string(pid) + "\tkwriteconfig", 0) == 0;
    }
    return writes;
}

void ClientWorld::setUserProxies() const {
    ASSERT_EQ(gsettings({"set", "org.gnome.system.proxy", "mode", "'auto'"}).status, 0);
    ASSERT_EQ(git({"config", "--global", "http.proxy", kUserGitProxy}).status, 0);
    if (kde_) {
        for (const auto& [key, value] :
             {std::pair{"ProxyType", "1"}, std::pair{"httpProxy", kUserKdeProxy}}) {
            ASSERT_EQ(runProgram({(kdeTools() / "kwriteconfig5").string(), "--file", "kioslaverc",
                                  "--group", "Proxy Settings", "--key", key, value},
                                 userEnvironment(), 20s)
                          .status,
                      0);
        }
    }
}

void ClientWorld::writeReturningUser(const Json& uid, const std::string& email,
                                     const std::string& password) const {
    fs::create_directories(hidden());
    writeFile(hidden() / "settings.json", "{\"language\": 1}\n");
    writeFile(hidden() / "session.json",
              Json{{"uid", uid}, {"email", email}, {"password", password}}.dump());
}

std::map<std::string, std::string> ClientWorld::userEnvironment() const {
    std::map<std::string, std::string> env = {
        {"HOME", home().string()},
        {"XDG_CONFIG_HOME", (home() / ".config").string()},
        {"XDG_CACHE_HOME", (home() / ".cache").string()},
        {"XDG_DATA_HOME", (home() / ".local/share").string()},
        {"GSETTINGS_BACKEND", "keyfile"},
        {"GIT_CONFIG_GLOBAL", (home() / ".gitconfig").string()},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"PATH", programs.path()}};
    // KDE's tools are the world's own, ahead of the user's other programs.
    if (kde_) {
        env["PATH"] = kdeTools().string() + ":" + programs.path();
        env["FAKE_KCONFIG_LOG"] = kdeLog().string();
    }
    return env;
}

std::map<std::string, std::string> ClientWorld::clientEnvironment(const Desktop& desktop) const {
    auto env = desktop.environment();
    // merge and the insert below both keep a key that is already there: the desktop's value wins
    // over the user's, and either wins over the list. A value that must replace an earlier one
    // would need insert_or_assign.
    env.merge(userEnvironment());
    const Json deploy = Json::parse(readFile(resources() / "deploy.json"));
    env.insert({{"KESTRIX_RESOURCE_BASE", resources().string()},
                {"KESTRIX_BASE_API", deploy["base_api"]},
                {"KESTRIX_HTML_API", deploy["html_api"]},
                {"KESTRIX_SERVICE_DOMAIN", deploy["service_domain"]},
                {"KESTRIX_COMMON_KEY", kTestCommonKey},
                {"KESTRIX_CORE_KEY", kTestCoreKey},
                {"KESTRIX_ACCESS_KEY", kTestAccessKey},
                {"KESTRIX_CORE_LOG", "debug"},
                {"LANG", "C.UTF-8"},
                {"LC_ALL", "C.UTF-8"},
                {"LANGUAGE", ""},
                {"http_proxy", ""},
                {"https_proxy", ""},
                {"all_proxy", ""}});
    return env;
}

RunResult ClientWorld::gsettings(std::vector<std::string> args) const {
    args.insert(args.begin(), "gsettings");
    return runProgram(args, userEnvironment(), 20s);
}

std::string ClientWorld::gsetting(const std::string& schema, const std::string& key) const {
    const auto got = gsettings({"get", schema, key});
    // Only the first line counts, so "'auto'\n" gives 'auto'. On failure the output comes back in
    // angle brackets, which cannot pass for a quoted value and shows the cause in the test's
    // message.
    return got.status == 0 ? got.output.substr(0, got.output.find('\n')) : "<" + got.output + ">";
}

RunResult ClientWorld::git(std::vector<std::string> args) const {
    args.insert(args.begin(), "git");
    return runProgram(args, userEnvironment(), 20s);
}

std::string ClientWorld::gitKey(const std::string& key) const {
    const auto got = git({"config", "--global", "--get", key});
    // git ends with a non-zero status for a missing key, but any other failure reads as "<unset>"
    // too.
    return got.status == 0 ? got.output.substr(0, got.output.find('\n')) : "<unset>";
}

void ClientWorld::expectUserProxies(const std::string& when) const {
    EXPECT_EQ(gitKey("http.proxy"), kUserGitProxy) << when;
    EXPECT_EQ(gitKey("https.proxy"), "<unset>") << when;
    EXPECT_EQ(gsetting("org.gnome.system.proxy", "mode"), "'auto'") << when;
    if (kde_) {
        EXPECT_EQ(kdeKey("ProxyType"), "1") << when;
        EXPECT_EQ(kdeKey("httpProxy"), kUserKdeProxy) << when;
        EXPECT_EQ(kdeKey("socksProxy"), "") << when;
    }
}

bool ClientWorld::userProxiesBack() const {
    return gitKey("http.proxy") == kUserGitProxy && gitKey("https.proxy") == "<unset>" &&
           gsetting("org.gnome.system.proxy", "mode") == "'auto'" &&
           (!kde_ || (kdeKey("ProxyType") == "1" && kdeKey("httpProxy") == kUserKdeProxy &&
                      kdeKey("socksProxy").empty()));
}

std::string ClientWorld::tail(const std::string& text, std::size_t size) {
    // With size 4, "abcdefgh" gives "...efgh"; a text of at most `size` characters comes back
    // whole.
    return text.size() > size ? "..." + text.substr(text.size() - size) : text;
}

::testing::AssertionResult ClientWorld::openMenu(const std::string& statusLine,
                                                 std::vector<Accessible>* shown) {
    // Filled again at each poll, so that `shown` and the failure message describe the very tree
    // that was judged last.
    std::vector<Accessible> seen;
    const auto statusShown = [&] {
        for (const Accessible& item : shownMenuItems(seen = tree())) {
            // rfind from position 0 can match only at the start, which makes this a prefix test.
            if (item.name.rfind(statusLine, 0) == 0) {
                return true;
            }
        }
        return false;
    };
    // Up to three clicks with 5 s of waiting after each. The icon is looked up anew each time,
    // since it may have moved.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const Rect icon = onDesktop().trayArea();
        if (icon.empty()) {
            return ::testing::AssertionFailure() << "the tray icon is not in the tray";
        }
        onDesktop().click(icon.centreX(), icon.centreY());
        if (waitFor(statusShown, 5s)) {
            if (shown) {
                *shown = shownMenuItems(seen);
            }
            return ::testing::AssertionSuccess();
        }
        // Closes whatever the click did open, so that the next click starts from a closed menu.
        onDesktop().key("Escape");
    }
    return ::testing::AssertionFailure()
           << "the tray menu with \"" << statusLine << "\" did not open; the client showed:\n"
           << describe(shownMenuItems(seen));
}

::testing::AssertionResult ClientWorld::choose(const std::string& name, const std::string& next) {
    // Read once, without waiting: the item has to be shown already, by openMenu or by the `next`
    // of an earlier choose.
    std::vector<Accessible> seen = tree();
    const auto item = shownMenuItem(seen, name);
    if (!item) {
        return ::testing::AssertionFailure()
               << "no shown menu item \"" << name << "\"; the menus showed:\n"
               << describe(shownMenuItems(seen));
    }
    onDesktop().click(item->extents.centreX(), item->extents.centreY());
    if (item->role == "menu") {
        // A click selects a submenu's item; the toolkit opens the submenu
        // on hover only after real pointer motion, so ask by keyboard.
        onDesktop().key("Right");
    }
    // With an empty `next` the click alone is the success, and nothing is awaited.
    if (next.empty() ||
        waitFor([&] { return shownMenuItem(seen = tree(), next).has_value(); }, 5s)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "after \"" << name << "\" no item \"" << next << "\" was shown; the menus showed:\n"
           << describe(shownMenuItems(seen));
}

std::optional<Json> ClientWorld::otherNode(const Json& nodes) const {
    // Goes by the order of the menu, not of `nodes`. Items that match no node, such as the status
    // line, are passed over.
    for (const Accessible& item : shownMenuItems(tree())) {
        for (const Json& node : nodes) {
            if (item.name == node["name"] && !item.checked) {
                return node;
            }
        }
    }
    return std::nullopt;
}

std::optional<int> ClientWorld::onlyCore() const {
    const auto cores = processesRunning(core());
    // Two cores give nothing as well, so an old core still running beside its successor does not
    // count as connected.
    return cores.size() == 1 ? std::optional<int>(cores.front()) : std::nullopt;
}

::testing::AssertionResult ClientWorld::connected(std::chrono::milliseconds limit) {
    // All three must hold in the same poll. onlyCore() is tested for holding a pid at all, not for
    // its value. The port in the message is typed out and has to follow kCorePort.
    return awaited(
        "the open icon and our core accepting on 10802",
        [&] {
            return onlyCore() && accepts(kCorePort) &&
                   onDesktop().trayIcon(scratch()) == IconLook::Open;
        },
        limit);
}

}  // namespace kestrix::test
