// The guardian of the user's proxies, as the real client's executable runs
// it, beside a client in miniature (tests/support/guarded_client.cpp) that
// takes the ownership, starts the guardian and sets the proxies as the
// client does. The user's own git (GIT_CONFIG_GLOBAL), GNOME (GSettings'
// key-file backend) and KDE (a stand-in of its configuration tools that keeps
// kioslaverc) settings live in a temporary home. This program is the
// subreaper of what it starts, so a guardian whose client ended is its own
// to wait for.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/BuildPaths.h"
#include "tests/support/FileState.h"
#include "tests/support/Processes.h"
#include "tests/support/TempHome.h"
#include "tests/support/TimeScale.h"

namespace kestrix {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kClient = std::string(test::paths::binaryDir) + "/kestrix-client";
constexpr const char* kUsersProxy = "http://proxy.user.test:3128";

// The guardian's end, once its client has gone: its exit status, or -1 when
// a signal ended it.
class GuardianProcess {
public:
    explicit GuardianProcess(pid_t pid) : pid_(pid) {}
    ~GuardianProcess() {
        if (!status_) {
            ::kill(pid_, SIGCONT);
            ::kill(pid_, SIGKILL);
            ended(5s);
        }
    }
    GuardianProcess(const GuardianProcess&) = delete;
    GuardianProcess& operator=(const GuardianProcess&) = delete;

    pid_t pid() const { return pid_; }
    void pause() { ASSERT_EQ(::kill(pid_, SIGSTOP), 0); }
    void resume() { ASSERT_EQ(::kill(pid_, SIGCONT), 0); }
    // Waits up to `limit` for the end; the exit status then.
    std::optional<int> ended(std::chrono::milliseconds limit) {
        test::waitFor(
            [&] {
                int status = 0;
                if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                }
                return status_.has_value();
            },
            limit);
        return status_;
    }

private:
    pid_t pid_;
    std::optional<int> status_;
};

class GuardianOfTheProxies : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

    void SetUp() override {
        for (const char* program : {"git", "gsettings"}) {
            ASSERT_TRUE(test::programExists(program)) << program << " is missing";
        }
        fs::create_directories(home() / ".config");
        fs::create_directories(tools());
        for (const char* tool : {"kwriteconfig5", "kreadconfig5"}) {
            fs::create_symlink(test::paths::fakeKconfig, tools() / tool);
        }
        // The user's own: a git proxy, GNOME's manual proxy, KDE's manual one.
        ASSERT_EQ(git({"config", "--global", "http.proxy", kUsersProxy}).status, 0);
        for (const auto& [schema, key, value] :
             {std::tuple{"org.gnome.system.proxy", "mode", "'manual'"},
              std::tuple{"org.gnome.system.proxy.http", "host", "'proxy.user.test'"},
              std::tuple{"org.gnome.system.proxy.http", "port", "3128"}}) {
            ASSERT_EQ(run({"gsettings", "set", schema, key, value}).status, 0) << schema << key;
        }
        ASSERT_EQ(kde("ProxyType", "1").status, 0);
        ASSERT_EQ(kde("httpProxy", "http://proxy.user.test 3128").status, 0);
        expectUsersOwn("before the client");
    }

    fs::path home() const { return root.path() / "home"; }
    fs::path tools() const { return root.path() / "tools"; }
    fs::path kdeLog() const { return root.path() / "kconfig.log"; }
    fs::path hidden() const { return home() / ".Kestrix"; }

    std::map<std::string, std::string> environment() const {
        return {{"HOME", home().string()},
                {"XDG_CONFIG_HOME", (home() / ".config").string()},
                {"GSETTINGS_BACKEND", "keyfile"},
                {"GIT_CONFIG_GLOBAL", (home() / ".gitconfig").string()},
                {"GIT_CONFIG_NOSYSTEM", "1"},
                {"PATH", tools().string() + ":" + std::getenv("PATH")},
                {"FAKE_KCONFIG_LOG", kdeLog().string()},
                // No session bus: the notice to KDE's programs goes nowhere.
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root.path() / "no-bus").string()},
                {"DISPLAY", ""}};
    }
    test::RunResult run(const std::vector<std::string>& argv) const {
        return test::runProgram(argv, environment(), 20s);
    }
    test::RunResult git(std::vector<std::string> args) const {
        args.insert(args.begin(), "git");
        return run(args);
    }
    test::RunResult kde(const std::string& key, const std::string& value) const {
        return run({(tools() / "kwriteconfig5").string(), "--file", "kioslaverc", "--group",
                    "Proxy Settings", "--key", key, value});
    }
    std::string gitKey(const std::string& key) const {
        const auto got = git({"config", "--global", "--get", key});
        return got.status == 0 ? got.output.substr(0, got.output.find('\n')) : "<unset>";
    }
    std::string gnome(const std::string& schema, const std::string& key) const {
        const auto got = run({"gsettings", "get", schema, key});
        return got.output.substr(0, got.output.find('\n'));
    }
    std::string kdeKey(const std::string& key) const {
        const auto got = run({(tools() / "kreadconfig5").string(), "--file", "kioslaverc",
                              "--group", "Proxy Settings", "--key", key});
        return got.output.substr(0, got.output.find('\n'));
    }

    // Everything is the user's own again, as SetUp made it.
    bool usersOwn() const {
        return gitKey("http.proxy") == kUsersProxy && gitKey("https.proxy") == "<unset>" &&
               gnome("org.gnome.system.proxy", "mode") == "'manual'" &&
               gnome("org.gnome.system.proxy.http", "host") == "'proxy.user.test'" &&
               gnome("org.gnome.system.proxy.socks", "host") == "''" &&
               kdeKey("ProxyType") == "1" && kdeKey("httpProxy") == "http://proxy.user.test 3128" &&
               kdeKey("socksProxy").empty();
    }
    void expectUsersOwn(const std::string& when) const {
        EXPECT_EQ(gitKey("http.proxy"), kUsersProxy) << when;
        EXPECT_EQ(gitKey("https.proxy"), "<unset>") << when;
        EXPECT_EQ(gnome("org.gnome.system.proxy", "mode"), "'manual'") << when;
        EXPECT_EQ(gnome("org.gnome.system.proxy.http", "host"), "'proxy.user.test'") << when;
        EXPECT_EQ(gnome("org.gnome.system.proxy.socks", "host"), "''") << when;
        EXPECT_EQ(kdeKey("ProxyType"), "1") << when;
        EXPECT_EQ(kdeKey("httpProxy"), "http://proxy.user.test 3128") << when;
        EXPECT_EQ(kdeKey("socksProxy"), "") << when;
    }
    void expectOurs(const std::string& when) const {
        EXPECT_EQ(gitKey("http.proxy"), "http://127.0.0.1:10802") << when;
        EXPECT_EQ(gnome("org.gnome.system.proxy", "mode"), "'manual'") << when;
        EXPECT_EQ(gnome("org.gnome.system.proxy.socks", "port"), "10802") << when;
        EXPECT_EQ(kdeKey("ProxyType"), "1") << when;
        EXPECT_EQ(kdeKey("socksProxy"), "socks://127.0.0.1 10802") << when;
    }

    // The settings' files as they stand.
    std::vector<test::FileState> settingsFiles() const {
        return {test::fileState(home() / ".gitconfig"),
                test::fileState(home() / ".config/glib-2.0/settings/keyfile"),
                test::fileState(home() / ".config/kioslaverc")};
    }
    // The KDE writes that `pid` made.
    int kdeWritesBy(pid_t pid) const {
        std::ifstream log(kdeLog());
        int writes = 0;
        for (std::string line; std::getline(log, line);) {
            writes += line.rfind(std::to_string(pid) + "\tkwriteconfig", 0) == 0;
        }
        return writes;
    }

    // A client in miniature, connected; its guardian.
    struct Started {
        std::unique_ptr<test::ChildProcess> client;
        std::unique_ptr<GuardianProcess> guardian;
        fs::path output;
    };
    Started startClient(bool slowExit = false) {
        Started started;
        started.output = root.path() / ("client-" + std::to_string(++clients) + ".out");
        std::vector<std::string> argv{test::paths::guardedClient, kClient};
        if (slowExit) {
            argv.push_back("--slow-exit");
        }
        started.client =
            std::make_unique<test::ChildProcess>(argv, environment(), started.output.string());
        pid_t guardian = -1;
        const bool connected = test::waitFor(
            [&] {
                const std::string text =
                    fs::exists(started.output) ? test::readFile(started.output) : "";
                const auto at = text.find("guardian pid=");
                if (at != std::string::npos && text.find("connected\n") != std::string::npos) {
                    guardian = std::stoi(text.substr(at + 13));
                }
                return guardian > 0;
            },
            test::scaled(10s));
        EXPECT_TRUE(connected) << test::readFile(started.output);
        if (connected) {
            started.guardian = std::make_unique<GuardianProcess>(guardian);
        }
        return started;
    }
    std::string outputOf(const Started& started) const { return test::readFile(started.output); }

    test::TempDir root;
    int clients = 0;
};

// The core of it: a client killed outright leaves every proxy of its
// pointing at a dead port; its guardian puts all back, and ends.
TEST_F(GuardianOfTheProxies, KillOfTheClientPutsBackGitGnomeAndKdeWithinTwoSeconds) {
    Started a = startClient();
    ASSERT_TRUE(a.guardian);
    expectOurs("while the client lives");
    ASSERT_TRUE(fs::exists(hidden() / "system-proxy.json"));
    ASSERT_TRUE(fs::exists(hidden() / "git-proxy.json"));

    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(a.client->pid(), SIGKILL), 0);
    EXPECT_TRUE(test::waitFor([&] { return usersOwn(); }, test::scaled(2s)))
        << "the user's own settings were not back within 2 s";
    std::cout << "back after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - killed)
                     .count()
              << " ms (polled)" << std::endl;
    expectUsersOwn("after the kill");
    EXPECT_EQ(a.guardian->ended(test::scaled(2s)), 0) << outputOf(a);
    EXPECT_GT(kdeWritesBy(a.guardian->pid()), 0);
    EXPECT_FALSE(fs::exists(hidden() / "system-proxy.json"));
    EXPECT_FALSE(fs::exists(hidden() / "git-proxy.json"));
}

// A clean exit puts everything back itself and deletes the records: the
// guardian, held back until then, changes nothing at all afterwards.
TEST_F(GuardianOfTheProxies, AfterACleanExitTheGuardianChangesNothing) {
    Started a = startClient();
    ASSERT_TRUE(a.guardian);
    a.guardian->pause();
    ASSERT_EQ(::kill(a.client->pid(), SIGTERM), 0);
    EXPECT_EQ(a.client->wait(test::scaled(10s)), 0) << outputOf(a);
    expectUsersOwn("after the client's own exit");
    const auto before = settingsFiles();

    a.guardian->resume();
    EXPECT_EQ(a.guardian->ended(test::scaled(5s)), 0) << outputOf(a);
    EXPECT_TRUE(settingsFiles() == before) << "the guardian changed a settings file";
    EXPECT_EQ(kdeWritesBy(a.guardian->pid()), 0);
    EXPECT_NE(outputOf(a).find("it left no record to put back"), std::string::npos) << outputOf(a);
}

// A successor that started before the killed client's guardian could act
// owns the proxies: its start-up puts back what its predecessor left, and
// the late guardian leaves the successor's connection alone.
TEST_F(GuardianOfTheProxies, GuardianNeverActsWhileAnotherClientOwnsTheProxies) {
    Started a = startClient();
    ASSERT_TRUE(a.guardian);
    a.guardian->pause();
    ASSERT_EQ(::kill(a.client->pid(), SIGKILL), 0);
    ASSERT_TRUE(test::waitFor([&] { return !a.client->running(); }, test::scaled(5s)));

    Started b = startClient();
    ASSERT_TRUE(b.guardian);
    expectOurs("with the successor connected");
    const auto before = settingsFiles();
    a.guardian->resume();
    EXPECT_EQ(a.guardian->ended(test::scaled(5s)), 0) << outputOf(a);
    EXPECT_TRUE(settingsFiles() == before) << "the late guardian changed a settings file";
    EXPECT_EQ(kdeWritesBy(a.guardian->pid()), 0);
    EXPECT_NE(outputOf(a).find("another client's now"), std::string::npos) << outputOf(a);

    // The successor's own exit gives back the user's settings, not its
    // predecessor's.
    ASSERT_EQ(::kill(b.client->pid(), SIGTERM), 0);
    EXPECT_EQ(b.client->wait(test::scaled(10s)), 0) << outputOf(b);
    expectUsersOwn("after the successor's exit");
    EXPECT_EQ(b.guardian->ended(test::scaled(5s)), 0) << outputOf(b);
}

// The end of a desktop session sends SIGTERM and SIGHUP to every process of
// it: the client's exit path is not cut short by the hang-up, and the
// guardian outlives both signals and ends by itself once the client has.
TEST_F(GuardianOfTheProxies, SessionEndSignalsLetTheClientPutBackAndTheGuardianEndAfter) {
    Started a = startClient(/*slowExit=*/true);
    ASSERT_TRUE(a.guardian);
    for (const pid_t pid : {a.client->pid(), a.guardian->pid()}) {
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
    }
    // A session's signals reach its processes one after another.
    std::this_thread::sleep_for(50ms);
    for (const pid_t pid : {a.client->pid(), a.guardian->pid()}) {
        ASSERT_EQ(::kill(pid, SIGHUP), 0);
    }
    EXPECT_EQ(a.client->wait(test::scaled(10s)), 0) << outputOf(a);
    EXPECT_NE(outputOf(a).find("exited"), std::string::npos) << outputOf(a);
    EXPECT_EQ(a.guardian->ended(test::scaled(5s)), 0) << outputOf(a);
    expectUsersOwn("after the session's end");
    EXPECT_EQ(kdeWritesBy(a.guardian->pid()), 0) << "the client had put everything back";
}

}  // namespace
}  // namespace kestrix
