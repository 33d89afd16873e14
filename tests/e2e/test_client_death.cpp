// The client's end, from outside: the real kestrix-client with its guardian,
// the real core and the local service with its relay, on a private desktop,
// with the user's own git, GNOME (key-file backend) and KDE (a stand-in of
// its configuration tools) proxy settings in a temporary home. However the
// client ends, those settings are the user's own again soon after, and
// exactly once: by the client itself when it can, by its guardian when it
// cannot, and never while a client owns them.
//
// This program is the subreaper of what it starts, so a guardian whose client
// ended is its own to wait for; pausing a guardian (SIGSTOP) shows what it
// does after the moment the test chooses.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <ctime>
#include <iostream>
#include <thread>

#include "tests/e2e/ClientWorld.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/FileState.h"
#include "tests/support/TimeScale.h"

namespace kestrix::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kEmail = "death@kestrix.test";
constexpr const char* kPassword = "Death-pass-5";

// A guardian of a client started here; killed when the object goes unless it
// ended by itself.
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
    void pause() const { ::kill(pid_, SIGSTOP); }
    void resume() const { ::kill(pid_, SIGCONT); }
    // Waits up to `limit` for its end, which only comes once its client has
    // gone (then it is this program's child); its exit status, -1 for a
    // signal.
    std::optional<int> ended(std::chrono::milliseconds limit) {
        waitFor(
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

class ClientDeath : public ClientWorld {
protected:
    static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(requirePrograms(
            {"Xvfb", "trayer", "xdotool", "import", "convert", "dbus-daemon", "gsettings", "git"}));
        fs::create_directories(home() / ".config");
        fs::create_directories(scratch());

        service = std::make_unique<DevService>(std::nullopt, DevService::Relay::On);
        nodes = nodeList(service->relayPort(), {{"Tokyo 1", "Japan"}, {"Osaka 1", "Japan"}});
        service->override(
            {{"path", "/v2/node/all"},
             {"body", Json{{"code", 200}, {"message", "ok"}, {"data", nodes}}.dump()}});
        const Json user = service->addUser({{"email", kEmail},
                                            {"password", kPassword},
                                            {"member_type", 2},
                                            {"member_validity_time", std::time(nullptr) + 86400}});
        layOutResources(*service);
        playKde(test::paths::fakeKconfig);
        ASSERT_NO_FATAL_FAILURE(setUserProxies());
        writeReturningUser(user["uid"], kEmail, kPassword);
        desktop = startDesktop();
    }

    void TearDown() override {
        if (HasFailure()) {
            std::cout << "client said (tail):\n" << tail(clientOutput(), 4000) << "\n";
        }
    }

    // A client signed in from the stored session and connected, with its
    // guardian.
    struct Client {
        std::unique_ptr<ChildProcess> process;
        std::unique_ptr<GuardianProcess> guardian;
    };
    ::testing::AssertionResult startConnected(Client& started) {
        ++starts;
        started.process =
            std::make_unique<ChildProcess>(std::vector<std::string>{kClient.string()},
                                           clientEnvironment(*desktop), clientLog(starts).string());
        current = started.process.get();
        if (auto up = connected(); !up) {
            return up;
        }
        const std::string said = readFile(clientLog(starts));
        const auto at = said.find("Guardian pid=");
        if (at == std::string::npos) {
            return ::testing::AssertionFailure() << "the client names no guardian";
        }
        started.guardian = std::make_unique<GuardianProcess>(std::stoi(said.substr(at + 13)));
        return ::testing::AssertionSuccess();
    }
    fs::path clientLog(int start) const {
        return root.path() / ("client-" + std::to_string(start) + ".out");
    }
    std::string clientOutput() const {
        std::string all;
        for (int n = 1; n <= starts; ++n) {
            if (fs::exists(clientLog(n))) {
                all += "--- start " + std::to_string(n) + "\n" + readFile(clientLog(n));
            }
        }
        return all;
    }
    const Desktop& onDesktop() const override { return *desktop; }
    bool clientHasEnded() const override { return current && !current->running(); }

    void expectOurProxies(const std::string& when) const {
        EXPECT_EQ(gitKey("http.proxy"), "http://127.0.0.1:10802") << when;
        EXPECT_EQ(gsetting("org.gnome.system.proxy", "mode"), "'manual'") << when;
        EXPECT_EQ(gsetting("org.gnome.system.proxy.socks", "port"), "10802") << when;
        EXPECT_EQ(kdeKey("socksProxy"), "socks://127.0.0.1 10802") << when;
    }
    std::vector<FileState> settingsFiles() const {
        return {fileState(home() / ".gitconfig"),
                fileState(home() / ".config/glib-2.0/settings/keyfile"),
                fileState(home() / ".config/kioslaverc")};
    }

    std::unique_ptr<DevService> service;
    Json nodes;
    std::unique_ptr<Desktop> desktop;
    CoreReaper reaper{core()};
    int starts = 0;
    ChildProcess* current = nullptr;
};

TEST_F(ClientDeath, KillOfTheConnectedClientGivesGnomeKdeAndGitBackWithinTwoSeconds) {
    Client a;
    ASSERT_TRUE(startConnected(a));
    expectOurProxies("once connected");

    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(a.process->pid(), SIGKILL), 0);
    EXPECT_TRUE(awaited(
        "the user's own proxy settings", [&] { return userProxiesBack(); }, scaled(2s)));
    std::cout << "the user's own settings were back after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - killed)
                     .count()
              << " ms (polled)" << std::endl;
    expectUserProxies("after the kill");
    EXPECT_EQ(a.guardian->ended(scaled(2s)), 0);
    EXPECT_GT(kdeWritesBy(a.guardian->pid()), 0) << "KDE's setting was not the guardian's work";
    EXPECT_FALSE(fs::exists(hidden() / "system-proxy.json"));
    EXPECT_FALSE(fs::exists(hidden() / "git-proxy.json"));
    EXPECT_TRUE(awaited(
        "no core of ours to run", [&] { return processesRunning(core()).empty(); }, 5s));
}

// Exit from the menu puts everything back itself; the guardian, held back
// until then, finds nothing left and changes nothing.
TEST_F(ClientDeath, ExitFromTheMenuLeavesTheGuardianNothingToPutBack) {
    Client a;
    ASSERT_TRUE(startConnected(a));
    a.guardian->pause();
    ASSERT_TRUE(openMenu("Status:Open"));
    ASSERT_TRUE(choose("Exit"));
    EXPECT_EQ(a.process->wait(scaled(15s)), 0);
    expectUserProxies("after Exit");
    const auto before = settingsFiles();

    a.guardian->resume();
    EXPECT_EQ(a.guardian->ended(scaled(5s)), 0);
    EXPECT_TRUE(settingsFiles() == before) << "a settings file changed after the client's Exit";
    EXPECT_EQ(kdeWritesBy(a.guardian->pid()), 0);
}

// What the end of a desktop session sends, SIGTERM and then SIGHUP to every
// process of it: the client gives everything back and ends with 0, and the
// guardian, which outlives both signals, ends after it with nothing to do.
TEST_F(ClientDeath, SessionEndSignalsToClientAndGuardianGiveEverythingBackOnce) {
    Client a;
    ASSERT_TRUE(startConnected(a));
    for (const int signal : {SIGTERM, SIGHUP}) {
        for (const pid_t pid : {a.process->pid(), a.guardian->pid()}) {
            ASSERT_EQ(::kill(pid, signal), 0);
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(a.process->wait(scaled(15s)), 0);
    EXPECT_EQ(a.guardian->ended(scaled(5s)), 0) << "the guardian did not end by itself";
    expectUserProxies("after the session's end");
    EXPECT_EQ(kdeWritesBy(a.guardian->pid()), 0) << "the client had given everything back";
}

// A client started again at once, before the killed one's guardian could
// act, owns the proxies: its own start-up gives back what the killed one
// left, and the late guardian leaves the new connection alone.
TEST_F(ClientDeath, GuardianOfAKilledClientLeavesTheNextClientsConnectionAlone) {
    Client a;
    ASSERT_TRUE(startConnected(a));
    a.guardian->pause();
    ASSERT_EQ(::kill(a.process->pid(), SIGKILL), 0);
    ASSERT_TRUE(awaited(
        "the killed client to go", [&] { return !a.process->running(); }, 5s));

    Client b;
    ASSERT_TRUE(startConnected(b));
    expectOurProxies("with the next client connected");
    const auto before = settingsFiles();
    a.guardian->resume();
    EXPECT_EQ(a.guardian->ended(scaled(5s)), 0);
    EXPECT_TRUE(settingsFiles() == before) << "the late guardian changed a settings file";
    EXPECT_EQ(kdeWritesBy(a.guardian->pid()), 0);
    EXPECT_TRUE(connected(5s));

    // Its own end gives back the user's settings, not the killed one's.
    ASSERT_EQ(::kill(b.process->pid(), SIGTERM), 0);
    EXPECT_EQ(b.process->wait(scaled(15s)), 0);
    expectUserProxies("after the next client's exit");
    EXPECT_EQ(b.guardian->ended(scaled(5s)), 0);
}

}  // namespace
}  // namespace kestrix::test
