// The client under faults, from outside: the real kestrix-client, the real
// proxy core and the local service with its relay, on a private desktop
// (Xvfb, trayer, a session bus with the accessibility bus and a stand-in
// notification service). Each row of the table is one fault at one moment;
// every row ends with the same three questions:
//   - is the client still up and answering (login window or tray menu), or
//     did it end cleanly, having told the user why;
//   - are settings.json, session.json and config.json whole (each parses as a
//     complete old or new version, none that existed has gone);
//   - are git's and GNOME's proxy settings the user's own, or ours only while
//     our core really accepts on 10802; and after a clean exit the user's own.
//
// The service's faults come from its control API (an override per path).
// The client's request time-out (30 s, src/api/Curl.cpp) has no setting, so
// the "slow" rows wait it out with an answer held back 40 s.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>

#include "src/crypt/Aescrypt.h"
#include "tests/e2e/ClientWorld.h"
#include "tests/integration/test_core_support.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/Ports.h"

namespace kestrix::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kEmail = "matrix@kestrix.test";
constexpr const char* kPassword = "Matrix-pass-3";
constexpr const char* kOurGitProxy = "http://127.0.0.1:10802";
constexpr const char* kUpdateItem = "Check For Update(v1.3.0)";

// What the user reads for each kind of answer.
constexpr const char* kNetworkDown =
    "The network connection is not available. Please check the network";
constexpr const char* kRefusal = "The service is closed for maintenance";
constexpr const char* kServerError = "Internal trouble at the service";
constexpr const char* kPortTaken = "port 10802 is in use by another program";

// Longer than the client's request time-out, so the client gives up first.
constexpr int kHeldBackMs = 40000;

// When the fault strikes: the service's faults at one of its four requests;
// the others at start-up, while connecting, or once connected.
enum class Stage { StartUp, SignIn, NodeList, Registration, UpdateCheck, Connecting, Connected };
enum class Fault {
    Refused,    // the service answers {"code": 503, "message": ...}
    Slow,       // the answer is held back beyond the client's time-out
    Garbage,    // an HTML page where JSON belongs
    Status500,  // HTTP 500 with a JSON body
    Dropped,    // the connection closes without an answer
    CoreMissing,
    CoreCrashesOnce,
    CoreCrashesTwice,  // the second end within 10 s of the first
    PortTaken,
    HiddenFolderUnwritable,
    DiskFull,
    ClientKilled,
};
// Where the client stands when the row has played out.
enum class End {
    LoginWindow,   // the login window with a message box
    TrayOpening,   // signed in, no node: "Status:Opening"
    TrayClosed,    // "Status:Close" and the grey icon
    TrayOpen,      // "Status:Open", the teal icon and one core of ours accepting
    TrayAny,       // the tray answers, in whatever state
    UpOrCleanEnd,  // a window or the tray, or an orderly end with a message
};
enum class Proxies {
    User,        // the user's own git and GNOME settings
    Ours,        // pointing at 127.0.0.1:10802, with our core accepting there
    Consistent,  // either of the two, never ours without our core
};

struct Row {
    std::string name;
    Stage stage;
    Fault fault;
    End end;
    Proxies proxies;
    std::string told;  // what the user must be told; "*" for any notice, "" for none
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

std::vector<Row> serviceRows() {
    const std::pair<Stage, const char*> stages[] = {{Stage::SignIn, "SignIn"},
                                                    {Stage::NodeList, "NodeList"},
                                                    {Stage::Registration, "Registration"},
                                                    {Stage::UpdateCheck, "UpdateCheck"}};
    const std::tuple<Fault, const char*, const char*> faults[] = {
        {Fault::Refused, "Refused", kRefusal},
        {Fault::Slow, "TooSlow", kNetworkDown},
        {Fault::Garbage, "Garbage", kNetworkDown},
        {Fault::Status500, "Status500", kServerError},
        {Fault::Dropped, "Dropped", kNetworkDown}};
    std::vector<Row> rows;
    for (const auto& [stage, stageName] : stages) {
        for (const auto& [fault, faultName, told] : faults) {
            const End end = stage == Stage::SignIn         ? End::LoginWindow
                            : stage == Stage::NodeList     ? End::TrayOpening
                            : stage == Stage::Registration ? End::TrayClosed
                                                           : End::TrayOpen;
            rows.push_back({std::string(stageName) + "_" + faultName, stage, fault, end,
                            stage == Stage::UpdateCheck ? Proxies::Ours : Proxies::User, told});
        }
    }
    return rows;
}

std::vector<Row> allRows() {
    std::vector<Row> rows = serviceRows();
    const std::vector<Row> others{
        {"CoreMissing", Stage::Connecting, Fault::CoreMissing, End::TrayClosed, Proxies::User, "*"},
        {"CoreCrashesOnce", Stage::Connected, Fault::CoreCrashesOnce, End::TrayOpen, Proxies::Ours,
         ""},
        {"CoreCrashesTwice", Stage::Connected, Fault::CoreCrashesTwice, End::TrayClosed,
         Proxies::User, "*"},
        {"PortTaken", Stage::Connecting, Fault::PortTaken, End::TrayClosed, Proxies::User,
         kPortTaken},
        {"HiddenFolderUnwritable", Stage::StartUp, Fault::HiddenFolderUnwritable, End::UpOrCleanEnd,
         Proxies::User, ""},
        {"DiskFullWhileConfigIsWritten", Stage::Connected, Fault::DiskFull, End::TrayAny,
         Proxies::Consistent, "*"},
        {"ClientKilledAndStartedAgain", Stage::Connected, Fault::ClientKilled, End::TrayOpen,
         Proxies::Ours, ""},
    };
    rows.insert(rows.end(), others.begin(), others.end());
    return rows;
}

const char* servicePath(Stage stage) {
    switch (stage) {
        case Stage::SignIn:
            return "/v2/user/login";
        case Stage::NodeList:
            return "/v2/node/all";
        case Stage::Registration:
            return "/v2/node/register";
        default:
            return "/v2/manage/version";
    }
}

bool isServiceFault(Fault fault) {
    return fault == Fault::Refused || fault == Fault::Slow || fault == Fault::Garbage ||
           fault == Fault::Status500 || fault == Fault::Dropped;
}

Json overrideFor(const Row& row) {
    Json rule{{"path", servicePath(row.stage)}};
    switch (row.fault) {
        case Fault::Refused:
            rule.update({{"code", 503}, {"message", kRefusal}});
            break;
        case Fault::Slow:
            rule["delay_ms"] = kHeldBackMs;
            break;
        case Fault::Garbage:
            rule["body"] = "<html><body><h1>502 Bad Gateway</h1></body></html>";
            break;
        case Fault::Status500:
            rule.update({{"http_status", 500}, {"message", kServerError}});
            break;
        default:
            rule["drop"] = true;
    }
    return rule;
}

// A small tmpfs on `folder` for the length of a test; lazily unmounted when
// it goes, so a client still holding files in it does not keep it.
class SmallDisk {
public:
    SmallDisk(fs::path folder, std::size_t bytes) : folder_(std::move(folder)) {
        fs::create_directories(folder_);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        mounted_ =
            ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (!mounted_) {
            error_ = std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (mounted_) {
            ::umount2(folder_.c_str(), MNT_DETACH);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

    // Writes a filler file until the disk takes nothing more.
    void fill() const {
        std::ofstream filler(folder_ / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
               filler.flush()) {
        }
    }

private:
    fs::path folder_;
    bool mounted_ = false;
    std::string error_;
};

// Puts a folder's mode back when it goes.
class ModeGuard {
public:
    ModeGuard(fs::path folder, fs::perms mode) : folder_(std::move(folder)) {
        saved_ = fs::status(folder_).permissions();
        fs::permissions(folder_, mode);
    }
    ~ModeGuard() {
        std::error_code ignored;
        fs::permissions(folder_, saved_, ignored);
    }
    ModeGuard(const ModeGuard&) = delete;
    ModeGuard& operator=(const ModeGuard&) = delete;

private:
    fs::path folder_;
    fs::perms saved_;
};

class FaultMatrix : public ClientWorld, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(requirePrograms({"Xvfb", "trayer", "xdotool", "import", "convert",
                                                 "dbus-daemon", "gsettings", "git", "setpriv"}));
        fs::create_directories(home() / ".config");
        fs::create_directories(scratch());

        service = std::make_unique<DevService>(std::nullopt, DevService::Relay::On);
        nodes = nodeList(service->relayPort(),
                         {{"Tokyo 1", "Japan"}, {"Osaka 1", "Japan"}, {"Kyoto 1", "Japan"}});
        user = service->addUser({{"email", kEmail},
                                 {"password", kPassword},
                                 {"member_type", 2},
                                 {"member_validity_time", std::time(nullptr) + 3 * 86400}});

        layOutResources(*service);

        ASSERT_NO_FATAL_FAILURE(setUserProxies());

        desktop = startDesktop();
        notices = std::make_unique<ChildProcess>(
            std::vector<std::string>{test::paths::notifications}, desktop->environment(),
            (root.path() / "notices.out").string());
        ASSERT_TRUE(waitFor([&] { return noticesText().find("ready\n") == 0; }, 10s))
            << "the notification stand-in did not start: " << noticesText();
    }

    void TearDown() override {
        std::cout << "client said (tail):\n"
                  << tail(clientOutput(), HasFailure() ? 4000 : 600) << "\nnotifications:\n"
                  << notifications() << std::endl;
        if (HasFailure()) {
            std::cout << "service output (tail):\n"
                      << tail(service ? service->output() : "", 2000) << "\n";
        }
    }

    // `wrapper` goes before the client's own argument vector.
    void startClient(std::vector<std::string> wrapper = {}) {
        const auto env = clientEnvironment(*desktop);
        wrapper.push_back(kClient.string());
        client.reset();
        ++starts;
        client = std::make_unique<ChildProcess>(wrapper, env, clientLog().string());
    }
    fs::path clientLog() const {
        return root.path() / ("client-" + std::to_string(starts) + ".out");
    }
    std::string clientOutput() const {
        std::string all;
        for (int n = 1; n <= starts; ++n) {
            const auto file = root.path() / ("client-" + std::to_string(n) + ".out");
            if (fs::exists(file)) {
                all += "--- start " + std::to_string(n) + "\n" + readFile(file);
            }
        }
        return all;
    }
    std::string noticesText() const {
        const auto file = root.path() / "notices.out";
        return fs::exists(file) ? readFile(file) : "";
    }
    const Desktop& onDesktop() const override { return *desktop; }
    bool clientHasEnded() const override { return client && !client->running(); }

    // A shown accessible whose name holds `text`.
    bool showsText(const std::string& text) const {
        for (const Accessible& a : tree()) {
            if (a.showing && a.name.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // What the stand-in received, one notification a line.
    std::string notifications() const {
        const std::string all = noticesText();
        return all.rfind("ready\n", 0) == 0 ? all.substr(6) : all;
    }
    // A notification whose line holds `text` ("*": any notification).
    bool told(const std::string& text) const {
        const std::string seen = notifications();
        return text == "*" ? !seen.empty() : seen.find(text) != std::string::npos;
    }

    void expectOurProxies(const std::string& when) {
        EXPECT_EQ(gitKey("http.proxy"), kOurGitProxy) << when;
        EXPECT_EQ(gsetting("org.gnome.system.proxy", "mode"), "'manual'") << when;
        EXPECT_EQ(gsetting("org.gnome.system.proxy.socks", "port"), "10802") << when;
        EXPECT_TRUE(onlyCore()) << when << ": ours are set, so one core of ours must run";
        EXPECT_TRUE(accepts(kCorePort)) << when << ": ours are set, so 10802 must accept";
    }

    // Each file parses whole; the session also in its cipher form.
    void expectWholeFiles() {
        for (const char* name : {"settings.json", "session.json"}) {
            EXPECT_TRUE(fs::exists(hidden() / name)) << name << " has gone";
        }
        for (const char* name : {"settings.json", "session.json", "config.json"}) {
            const fs::path file = hidden() / name;
            if (!fs::exists(file)) {
                continue;
            }
            std::string text = readFile(file);
            Json record = Json::parse(text, nullptr, false);
            if (record.is_discarded() && std::string(name) == "session.json") {
                try {
                    record = Json::parse(Aescrypt(kTestCommonKey).aesdecrypt(text), nullptr, false);
                } catch (const std::exception&) {
                }
            }
            EXPECT_TRUE(record.is_object()) << name << " is not a whole record:\n" << text;
            if (std::string(name) == "session.json" && record.is_object()) {
                EXPECT_EQ(record.value("uid", Json()), user["uid"]) << text;
            }
            if (std::string(name) == "config.json" && record.is_object()) {
                EXPECT_EQ(record.value("local_port", 0), kCorePort) << text;
            }
        }
    }

    // The row's own fault, once the client stands where the row wants it.
    void inject(const Row& row) {
        if (row.stage == Stage::UpdateCheck) {
            ASSERT_TRUE(openMenu("Status:Open"));
            ASSERT_TRUE(choose(kUpdateItem));
            return;
        }
        switch (row.fault) {
            case Fault::CoreCrashesOnce:
            case Fault::CoreCrashesTwice: {
                for (int crash = 1; crash <= (row.fault == Fault::CoreCrashesOnce ? 1 : 2);
                     ++crash) {
                    const auto before = onlyCore();
                    ASSERT_TRUE(before);
                    ASSERT_EQ(::kill(*before, SIGSEGV), 0);
                    if (crash == 1) {
                        ASSERT_TRUE(awaited(
                            "a new core in place of the crashed one",
                            [&] {
                                const auto now = onlyCore();
                                return now && *now != *before && accepts(kCorePort);
                            },
                            10s));
                    }
                }
                return;
            }
            case Fault::DiskFull: {
                disk->fill();
                ASSERT_TRUE(openMenu("Status:Open"));
                ASSERT_TRUE(choose("Node", nodes[0]["name"]));
                const std::optional<Json> other = otherNode(nodes);
                ASSERT_TRUE(other) << "no other node offered:\n"
                                   << describe(shownMenuItems(tree()));
                ASSERT_TRUE(choose(other->at("name")));
                return;
            }
            case Fault::ClientKilled: {
                ASSERT_EQ(::kill(client->pid(), SIGKILL), 0);
                ASSERT_TRUE(awaited("the killed client to go", [&] { return !client->running(); }));
                startClient();
                return;
            }
            default:
                return;
        }
    }

    void expectEnd(const Row& row) {
        const std::chrono::milliseconds limit = row.fault == Fault::Slow ? 50s : 20s;
        if (row.end == End::LoginWindow) {
            EXPECT_TRUE(awaited(
                "a message box reading \"" + row.told + "\"", [&] { return showsText(row.told); },
                limit));
            EXPECT_TRUE(client->running());
            EXPECT_TRUE(desktop->trayArea().empty()) << "a tray icon without a sign-in";
            return;
        }
        if (row.end == End::UpOrCleanEnd) {
            bool up = false;
            waitFor(
                [&] {
                    up = !desktop->trayArea().empty() || showsText("Kestrix");
                    return up || !client->running();
                },
                limit);
            if (up) {
                std::cout << "the client is up with "
                          << (desktop->trayArea().empty() ? "its login window" : "its tray icon")
                          << std::endl;
                return;
            }
            ASSERT_FALSE(client->running()) << "neither a window nor a tray icon, yet running";
            const int status = client->wait(1s);
            EXPECT_NE(status, -1) << "the client ended by a signal";
            EXPECT_NE(clientOutput().find(hidden().string()), std::string::npos)
                << "the client ended without naming the folder it could not use";
            std::cout << "the client ended with status " << status << std::endl;
            return;
        }
        if (!row.told.empty()) {
            EXPECT_TRUE(awaited(
                "a notification reading \"" + row.told + "\"", [&] { return told(row.told); },
                limit));
        }
        if (row.end == End::TrayOpen) {
            EXPECT_TRUE(connected());
        }
        if (row.end == End::TrayClosed) {
            EXPECT_TRUE(awaited("the closed icon",
                                [&] { return desktop->trayIcon(scratch()) == IconLook::Closed; }));
        }
        const char* status = row.end == End::TrayOpening  ? "Status:Opening"
                             : row.end == End::TrayClosed ? "Status:Close"
                             : row.end == End::TrayOpen   ? "Status:Open"
                                                          : "Status:";
        std::vector<Accessible> menu;
        EXPECT_TRUE(openMenu(status, &menu));
        if (row.stage == Stage::UpdateCheck) {
            const auto item = shownMenuItem(menu, kUpdateItem);
            EXPECT_TRUE(item && item->enabled) << "the update item is not back to idle:\n"
                                               << describe(menu);
        }
        desktop->key("Escape");
    }

    void expectProxies(const Row& row) {
        const bool ours = gitKey("http.proxy") == kOurGitProxy;
        if (row.proxies == Proxies::Ours || (row.proxies == Proxies::Consistent && ours)) {
            expectOurProxies("while the client runs");
        } else {
            expectUserProxies("while the client runs");
            if (row.fault != Fault::PortTaken && row.proxies == Proxies::User) {
                EXPECT_TRUE(processesRunning(core()).empty()) << "a core runs while nothing is on";
            }
        }
    }

    // SIGTERM takes the same way out as the tray's Exit.
    void expectCleanExit() {
        if (!client->running()) {
            return;
        }
        ASSERT_EQ(::kill(client->pid(), SIGTERM), 0);
        const int status = client->wait(20s);
        EXPECT_EQ(status, 0) << "the client did not end cleanly on SIGTERM";
        EXPECT_TRUE(awaited(
            "no core of ours to run", [&] { return processesRunning(core()).empty(); }, 5s));
        expectUserProxies("after the client's exit");
    }

    std::unique_ptr<SmallDisk> disk;
    std::unique_ptr<ModeGuard> mode;
    // Holds the core's port as another program would.
    std::unique_ptr<SilentListener> portHolder;
    std::unique_ptr<DevService> service;
    Json nodes;
    Json user;
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<ChildProcess> notices;
    CoreReaper reaper{core()};
    int starts = 0;
    std::unique_ptr<ChildProcess> client;
};

TEST_P(FaultMatrix, ClientCopesAndProxiesEndWhereTheyShould) {
    const Row& row = GetParam();

    // Faults in place before the start.
    if (isServiceFault(row.fault)) {
        service->override(overrideFor(row));
    }
    // Scripted after any fault on the same path, which thus comes first.
    service->override({{"path", "/v2/node/all"},
                       {"body", Json{{"code", 200}, {"message", "ok"}, {"data", nodes}}.dump()}});
    std::vector<std::string> wrapper;
    switch (row.fault) {
        case Fault::DiskFull:
            disk = std::make_unique<SmallDisk>(hidden(), 512 * 1024);
            if (!disk->mounted()) {
                GTEST_SKIP() << "no tmpfs can be mounted here (" << disk->error() << ")";
            }
            break;
        case Fault::CoreMissing:
            fs::remove(core());
            break;
        case Fault::PortTaken:
            portHolder = std::make_unique<SilentListener>(kCorePort);
            break;
        default:
            break;
    }
    writeReturningUser(user["uid"], kEmail, kPassword);
    const std::string settingsBefore = readFile(hidden() / "settings.json");
    const std::string sessionBefore = readFile(hidden() / "session.json");
    if (row.fault == Fault::HiddenFolderUnwritable) {
        mode = std::make_unique<ModeGuard>(hidden(), fs::perms::owner_read | fs::perms::owner_exec);
        // Root writes anywhere; without these capabilities the mode counts.
        wrapper = {"setpriv", "--inh-caps=-all",
                   "--bounding-set=-dac_override,-dac_read_search,-fowner", "--"};
    }

    startClient(wrapper);
    if (row.stage == Stage::UpdateCheck || row.stage == Stage::Connected) {
        ASSERT_TRUE(connected());
        expectOurProxies("once connected");
    }
    inject(row);
    if (HasFatalFailure()) {
        return;
    }

    expectEnd(row);
    expectWholeFiles();
    if (row.end == End::LoginWindow || row.fault == Fault::HiddenFolderUnwritable) {
        EXPECT_EQ(readFile(hidden() / "session.json"), sessionBefore);
        EXPECT_EQ(readFile(hidden() / "settings.json"), settingsBefore);
    }
    if (client->running()) {
        expectProxies(row);
    } else {
        expectUserProxies("after the client's end");
    }
    expectCleanExit();
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(allRows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace kestrix::test
