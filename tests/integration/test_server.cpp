#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "src/detection/Detection.h"
#include "src/log/LogHandler.h"
#include "src/proxy/ProxyClient.h"
#include "src/server/Server.h"
#include "src/settings/Settings.h"
#include "tests/integration/test_core_support.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/Ports.h"
#include "tests/support/Processes.h"
#include "tests/support/ProgramFolder.h"
#include "tests/support/RecordingGnome.h"
#include "tests/support/RecordingRunner.h"
#include "tests/support/TempHome.h"
#include "tests/support/TimeScale.h"

namespace kestrix {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Argv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const fs::path kFakeCore = test::paths::fakeCore;

// Alive: it exists and is not a zombie waiting to be collected.
bool alive(ProcessId pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // Without a readable stat file the process is gone.
    if (!std::getline(stat, line)) {
        return false;
    }
    // The name stands in parentheses and may itself hold blanks or a ')', so the last ')' is taken
    // as its end. In "42 (kestrix) Z 1" that is index 11, and index 13 holds the state Z: not
    // alive.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
           line[close + 2] != 'X';
}

// Gives -1 if the process has vanished, which never equals getpid(). Callers use it to pick this
// process's own cores out of everything that bears the same name.
ProcessId parentOf(ProcessId pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    // Skips the ')' and the blank after it, so the state letter comes first and the parent's id
    // second.
    std::istringstream fields(line.substr(close + 2));
    char state;
    ProcessId parent = -1;
    fields >> state >> parent;
    return parent;
}

// Polls because waitpid() works only for one's own children, and the core of a killed client is
// not a child of the test.
bool ends(ProcessId pid) {
    return test::waitFor([pid] { return !alive(pid); }, 5s);
}

// Server with the fake core, in a folder whose name has blanks, and a
// recording runner in place of git and the desktop's proxy commands.
class ServerControl : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(kFakeCore.string().find(' '), std::string::npos);
        fixture.setup();
        Settings::VPN_TROJAN_CMD = {kFakeCore.string(), "-config",
                                    Settings::VPN_CONFIG_PATH.string()};
        env.set("KESTRIX_FAKE_CORE_ARGS", argsFile.string());
        for (const char* name : {"KESTRIX_FAKE_CORE_MODE", "KESTRIX_FAKE_CORE_LINE",
                                 "KESTRIX_FAKE_CORE_ONCE", "KESTRIX_FAKE_CORE_SAY"}) {
            env.set(name, std::nullopt);
        }
        Server::onCoreFailed([this](const CoreFailure& failure) {
            std::lock_guard lock(failuresMutex);
            failures.push_back(failure);
        });
        runner->answer({"git", "--version"}, {0, "git version 2.39.5\n"});
        runner->answer(
            {"git", "config", "--global", "--get-regexp"},
            {0, "http.proxy http://127.0.0.1:10802\nhttps.proxy https://127.0.0.1:10802\n"});
        ProxyClient::reset();
        logs = std::make_unique<LogHandler>("Kestrix", logDir.path().string());
        logs->install();
    }
    void TearDown() override {
        Server::onCoreFailed(nullptr);
        Server::onRelayReport(nullptr);
        Server::stop();
        Server::ready_timeout = 10s;
        ProxyClient::reset();
        LogHandler("", "").install();
    }

    // The core is launched some time after start() returns, hence the wait. The local copy keeps
    // the null check and pid() on the same core even if the slot changes in between; -1 means
    // there was none.
    ProcessId startedCore() {
        EXPECT_TRUE(test::waitFor([] { return Server::isRun(); }, 5s));
        auto core = Server::proc.load();
        return core ? core->pid() : -1;
    }
    std::string log() { return test::readFile(logDir.path() / "logs" / "Kestrix.log"); }
    // Counts the log lines written at each launch, so restarts made by Server itself are included,
    // which no test calls for directly.
    int launches() {
        const std::string text = log();
        int count = 0;
        for (auto at = text.find("Server.work cmd="); at != std::string::npos;
             at = text.find("Server.work cmd=", at + 1)) {
            ++count;
        }
        return count;
    }
    // Returns a copy made under the lock, so a caller can go through it while the callback adds
    // another failure.
    std::vector<CoreFailure> failuresSeen() {
        std::lock_guard lock(failuresMutex);
        return failures;
    }
    // Waits longer than the 10 seconds of the usual ready timeout, so a core that never gets ready
    // is still reported in time. It also checks that a start leads to no more than one report.
    std::optional<CoreFailure> firstFailure() {
        test::waitFor([&] { return !failuresSeen().empty(); }, 15s);
        const auto seen = failuresSeen();
        EXPECT_LE(seen.size(), 1u);
        return seen.empty() ? std::nullopt : std::optional(seen.front());
    }
    // How often git's proxy was pointed at the port, and switched off after that.
    int proxiesSet() {
        const auto calls = runner->calls();
        return static_cast<int>(std::count(calls.begin(), calls.end(), kGitOn));
    }
    bool proxiesOffAfterOn() {
        const auto calls = runner->calls();
        // Searches backwards: on is the last switch-on, and the range from rbegin() up to it holds
        // only the calls made later. For on, off, on that range is empty and the result is false;
        // for on, off it holds the off and the result is true. Without a switch-on it is false.
        const auto on = std::find(calls.rbegin(), calls.rend(), kGitOn);
        return on != calls.rend() && std::find(calls.rbegin(), on, kGitOff) != on;
    }

    test::SettingsFixture fixture{platform::OsKind::Linux};
    test::TempDir scratch;
    test::TempDir logDir;
    test::EnvGuard env;
    // Members are initialised in the order they are declared, so scratch has to stand above this
    // one, and runner above scope.
    fs::path argsFile = scratch.path() / "core-args.txt";
    std::shared_ptr<test::RecordingRunner> runner = std::make_shared<test::RecordingRunner>();
    test::RunnerScope scope{runner};
    // No GNOME: the desktop proxy is KDE's or none, through the runner.
    test::GnomeScope noGnome{test::RecordingGnome::absent()};
    std::unique_ptr<LogHandler> logs;
    std::mutex failuresMutex;
    std::vector<CoreFailure> failures;
    const Argv kGitOn{"git", "config", "--global", "http.proxy", "http://127.0.0.1:10802"};
    const Argv kGitOff{"git", "config", "--global", "--unset", "http.proxy"};
    // The exact calls of one switch-off, in order: git is asked for its version and for the
    // proxies that are set, then each one is unset.
    const std::vector<Argv> proxyOff{
        {"git", "--version"},
        {"git", "config", "--global", "--get-regexp", "^https?\\.proxy$"},
        {"git", "config", "--global", "--unset", "http.proxy"},
        {"git", "config", "--global", "--unset", "https.proxy"}};
};

TEST_F(ServerControl, StartLaunchesCoreAndPointsProxiesAtItOnceReadyAndStopIsNoFailure) {
    Server::start("127.0.0.1", 10802);
    const ProcessId pid = startedCore();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(alive(pid));
    // Running and connected are two states: the first holds once the process is launched, the
    // second once the core is ready and the proxies point at it. That is why the count can be
    // checked right after this without waiting.
    ASSERT_TRUE(test::waitFor([] { return Server::isConnected(); }, 5s));
    EXPECT_EQ(proxiesSet(), 1);

    // The path with blanks arrives as one argument.
    ASSERT_TRUE(test::waitFor([&] { return fs::exists(argsFile); }, 5s));
    EXPECT_EQ(test::readFile(argsFile),
              kFakeCore.string() + "\n-config\n" + Settings::VPN_CONFIG_PATH.string() + "\n");

    const std::string line = "Server.work cmd=" + kFakeCore.string() + " -config " +
                             Settings::VPN_CONFIG_PATH.string() +
                             " kestrix pid=" + std::to_string(pid) + "\n";
    EXPECT_THAT(log(), HasSubstr(" - INFO: " + line));
    EXPECT_THAT(log(), HasSubstr(" - INFO: core: ready\n"));

    Server::stop();
    EXPECT_FALSE(Server::isRun());
    EXPECT_FALSE(Server::isConnected());
    EXPECT_FALSE(alive(pid)) << "stop returns only once the core has ended";
    EXPECT_TRUE(proxiesOffAfterOn());
    // An end we caused is neither restarted nor reported.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(launches(), 1);
    EXPECT_TRUE(failuresSeen().empty());
}

TEST_F(ServerControl, StartWhileRunningReplacesCoreAndSweepsStrays) {
    Server::start("127.0.0.1", 10802);
    const ProcessId first = startedCore();
    // Started by the test and not by Server, so it is not in the slot and can be found only by its
    // name.
    test::ChildProcess stray({kFakeCore.string()});
    ASSERT_TRUE(test::waitFor([&] { return alive(stray.pid()); }, 5s));

    Server::start("127.0.0.1", 10802);
    // Checked without waiting: the old core has ended by the time start() returns. The stray is
    // given a few seconds.
    EXPECT_FALSE(alive(first));
    EXPECT_TRUE(test::waitFor([&] { return !stray.running(); }, 5s));
    const ProcessId second = startedCore();
    EXPECT_NE(second, first);
    EXPECT_TRUE(alive(second));
}

// A stray copy of the core from an earlier run holds the port, so the core
// says it is in use: the stray is ended and the core started once more.
// Without a stray, the port is another program's, and the user learns so.
TEST_F(ServerControl, PortHeldByAStrayCoreIsFreedAndTheStartTriedOnceMore) {
    test::ChildProcess stray({kFakeCore.string()});
    ASSERT_TRUE(test::waitFor([&] { return alive(stray.pid()); }, 5s));
    // Marks that the failure has already happened. The first launch fails and the second, finding
    // the file, runs normally.
    const fs::path once = scratch.path() / "once";
    env.set("KESTRIX_FAKE_CORE_MODE", "fail");
    env.set("KESTRIX_FAKE_CORE_LINE", "kestrix: port 10802 is in use by another program");
    env.set("KESTRIX_FAKE_CORE_ONCE", once.string());

    Server::start("127.0.0.1", 10802);
    EXPECT_TRUE(test::waitFor([&] { return !stray.running(); }, 5s));
    EXPECT_TRUE(test::waitFor([] { return Server::isConnected(); }, 5s));
    // The failed first attempt is not reported, because the second one came up.
    EXPECT_TRUE(failuresSeen().empty());
    EXPECT_EQ(launches(), 2);

    Server::stop();
    // Makes the core fail again, now with no stray to end. The same message then leads to no
    // second attempt, so the launches go from 2 to 3 and not to 4.
    fs::remove(once);
    Server::start("127.0.0.1", 10802);
    const auto failure = firstFailure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason, "port 10802 is in use by another program");
    EXPECT_EQ(launches(), 3);
}

TEST_F(ServerControl, StopWithNothingStartedOnlySwitchesProxiesOff) {
    test::ChildProcess stray({kFakeCore.string()});
    Server::stop();
    // stop() clears the proxies even though this start of the program never set them. The whole
    // list is compared, so a surplus call to git fails too.
    EXPECT_EQ(runner->callsOf("git"), proxyOff);
    EXPECT_TRUE(stray.running()) << "no core in the slot: no sweep";
}

// The sweep ends what is ours only: a stray copy of our core run by this
// user, asked first (SIGTERM, not SIGKILL). A program that only bears the
// name, a copy of our core at another path, and our core run by another
// user are left alone.
TEST_F(ServerControl, SweepEndsOnlyThisUsersStrayCopiesOfOurCoreAndAsksFirst) {
    const fs::path sleeper = scratch.path() / "kestrix";
    fs::copy_file("/bin/sleep", sleeper);
    const fs::path elsewhere = scratch.path() / "copy" / "kestrix";
    fs::create_directories(elsewhere.parent_path());
    fs::copy_file(kFakeCore, elsewhere);
    test::ChildProcess stray({kFakeCore.string()});
    test::ChildProcess namesake({sleeper.string(), "600"});
    test::ChildProcess copy({elsewhere.string()});
    // The other user starts our core's file through a descriptor of ours: a
    // clone in a private home (mode 700, as Debian's are) is no path that
    // user may search. The sanitizers' options name suppression files there
    // too, so that copy runs with their defaults.
    const int coreFile = ::open(kFakeCore.c_str(), O_RDONLY);
    ASSERT_GE(coreFile, 0);
    test::ChildProcess otherUsers({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   "/proc/self/fd/" + std::to_string(coreFile)},
                                  {{"ASAN_OPTIONS", ""},
                                   {"UBSAN_OPTIONS", ""},
                                   {"LSAN_OPTIONS", ""},
                                   {"TSAN_OPTIONS", ""}});
    ::close(coreFile);
    const auto runsAs = [](ProcessId pid, const std::string& uid) {
        const std::string status = test::readFile("/proc/" + std::to_string(pid) + "/status");
        return status.find("\nUid:\t" + uid + "\t") != std::string::npos;
    };
    const auto runsTheCore = [](ProcessId pid) {
        std::error_code error;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == kFakeCore;
    };
    ASSERT_TRUE(test::waitFor(
        [&] {
            return alive(stray.pid()) && alive(namesake.pid()) && alive(copy.pid()) &&
                   alive(otherUsers.pid()) && runsAs(otherUsers.pid(), "65534") &&
                   runsTheCore(otherUsers.pid());
        },
        5s));
    EXPECT_THAT(findProcessesNamed({"kestrix"}),
                ::testing::IsSupersetOf({stray.pid(), namesake.pid(), copy.pid()}));
    EXPECT_THAT(Detection::getAppPids(kFakeCore), ElementsAre(stray.pid()));

    Server::start("127.0.0.1", 10802);
    const ProcessId core = startedCore();
    EXPECT_THAT(Detection::getAppPids(kFakeCore),
                ::testing::UnorderedElementsAre(stray.pid(), core));
    Server::stop();
    EXPECT_FALSE(alive(core));
    EXPECT_TRUE(test::waitFor([&] { return !stray.running(); }, 5s));
    EXPECT_EQ(stray.endSignal(), SIGTERM);
    EXPECT_TRUE(namesake.running());
    EXPECT_TRUE(copy.running());
    EXPECT_TRUE(otherUsers.running());
}

// Asked to end, a stray of the real core ends as it does on its own: exit
// status 0, not killed.
TEST(Sweep, StrayOfTheRealCoreIsAskedToEndAndEndsCleanly) {
    test::TempDir dir;
    ASSERT_EQ(test::runProgram({test::paths::devCertsScript, dir.path().string()}).status, 0);
    const test::CoreResources resources(dir.path() / "ca.pem");
    test::CoreRecord record;
    record.localPort = test::freePort();
    record.remotePort = 1;  // no relay: the core is ready without one
    record.password = "a stray";
    record.resources = resources.path();
    const fs::path config = dir.path() / "config.json";
    test::writeCoreConfig(config, record.json(), test::ConfigForm::Json);
    const fs::path output = dir.path() / "core.out";
    test::ChildProcess stray({test::paths::coreBin, "-config", config.string()},
                             {{"KESTRIX_RESOURCE_BASE", test::paths::sourceDir},
                              {"KESTRIX_CORE_KEY", test::kTestCoreKey}},
                             output.string());
    ASSERT_TRUE(test::waitFor(
        [&] {
            return fs::exists(output) &&
                   test::readFile(output).find("ready\n") != std::string::npos;
        },
        10s))
        << (fs::exists(output) ? test::readFile(output) : "no output");

    const fs::path core = test::paths::coreBin;
    ASSERT_THAT(Detection::getAppPids(core), ElementsAre(stray.pid()));
    Detection::kill(Detection::getAppPids(core), core);
    EXPECT_FALSE(stray.running()) << "the sweep returns once the stray has ended";
    EXPECT_EQ(stray.wait(1s), 0) << "signal " << stray.endSignal();
}

TEST_F(ServerControl, CoreThatCannotStartSwitchesNothingOnLogsAndReports) {
    // The folder does not exist, so the launch itself fails and there is no core to give a reason;
    // the report names the path instead.
    const std::string missing = (scratch.path() / "no such folder" / "kestrix").string();
    Settings::VPN_TROJAN_CMD = {missing, "-config", Settings::VPN_CONFIG_PATH.string()};

    Server::start("127.0.0.1", 10802);
    const auto failure = firstFailure();
    ASSERT_TRUE(failure);
    // Tells a failed start from the loss of a core that had been connected.
    EXPECT_FALSE(failure->wasConnected);
    EXPECT_THAT(failure->reason, HasSubstr(missing));
    EXPECT_FALSE(Server::isRun());
    EXPECT_EQ(proxiesSet(), 0);
    EXPECT_THAT(log(), HasSubstr(" - ERROR: Server.work error="));
    EXPECT_THAT(log(), HasSubstr(missing));
}

// A system proxy that does not take is a failed start too: the core goes,
// git is never pointed at it, the desktop's setting is the user's again and
// the user learns why.
TEST_F(ServerControl, SystemProxyThatDoesNotTakeIsAFailedStartAndTheUsersSettingComesBack) {
    runner->install("kwriteconfig5");
    runner->answer({"kwriteconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key",
                    "ProxyType", "1"},
                   {1, ""});
    Server::start("127.0.0.1", 10802);
    const auto failure = firstFailure();
    ASSERT_TRUE(failure);
    EXPECT_FALSE(failure->wasConnected);
    EXPECT_THAT(failure->reason, HasSubstr("the system proxy could not be set"));
    EXPECT_EQ(failure->connection, Server::connection());
    EXPECT_TRUE(test::waitFor([] { return Detection::getAppPids(kFakeCore).empty(); }, 5s));
    EXPECT_FALSE(Server::isRun());
    EXPECT_FALSE(Server::isConnected());
    EXPECT_EQ(proxiesSet(), 0);
    // The record of the user's own setting was used and dropped.
    const auto writes = runner->callsOf("kwriteconfig5");
    EXPECT_NE(std::find(writes.begin(), writes.end(),
                        Argv{"kwriteconfig5", "--file", "kioslaverc", "--group", "Proxy Settings",
                             "--key", "socksProxy", "--delete"}),
              writes.end());
    EXPECT_FALSE(fs::exists(Settings::VPN_CONFIG_DIR / "system-proxy.json"));

    // News of that connection is told apart from the next one's.
    Server::start("127.0.0.1", 10802);
    EXPECT_NE(failure->connection, Server::connection());
    const auto started = Server::connection();
    Server::stop();
    EXPECT_NE(started, Server::connection());
}

// A core that ends before it is ready, or is not ready in time, is a failed
// start: the proxies are never pointed at the port, and the user learns the
// core's own reason.
TEST_F(ServerControl, CoreThatIsNeverReadySwitchesNothingOnAndTellsWhy) {
    // Long enough for a core that fails to say why first.
    constexpr auto kReadyTimeout = test::scaled(700ms);
    struct Case {
        const char* mode;
        const char* line;
        std::string reason;
    };
    const Case cases[] = {
        {"fail", "kestrix: port 10802 is in use by another program",
         "port 10802 is in use by another program"},
        {"fail", "a log line, not a reason", "the proxy core ended (exit status 1)"},
        {"silent", "",
         "the proxy core was not ready within " + std::to_string(kReadyTimeout.count()) + " ms"},
    };
    Server::ready_timeout = kReadyTimeout;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.line);
        {
            std::lock_guard lock(failuresMutex);
            failures.clear();
        }
        env.set("KESTRIX_FAKE_CORE_MODE", c.mode);
        env.set("KESTRIX_FAKE_CORE_LINE", c.line);
        Server::start("127.0.0.1", 10802);
        const auto failure = firstFailure();
        ASSERT_TRUE(failure);
        EXPECT_FALSE(failure->wasConnected);
        EXPECT_EQ(failure->reason, c.reason);
        for (const ProcessId pid : Detection::getAppPids(kFakeCore)) {
            if (parentOf(pid) == ::getpid()) {
                EXPECT_FALSE(alive(pid)) << "core " << pid << " outlived its failed start";
            }
        }
        EXPECT_FALSE(Server::isRun()) << "a new start must not take it for a running core";
        EXPECT_FALSE(Server::isConnected());
        EXPECT_EQ(proxiesSet(), 0);
    }
}

// A fake core that ends a while after it is ready: long enough for the
// client to see it connected even when a sanitizer build's threads wait for
// a processor.
const std::string kEndsAfterAWhile = "end-after=" + std::to_string(test::scaled(300ms).count());

TEST_F(ServerControl, ConnectedCoreThatEndsIsRestartedOnceAndTheProxiesStay) {
    env.set("KESTRIX_FAKE_CORE_MODE", kEndsAfterAWhile);
    env.set("KESTRIX_FAKE_CORE_LINE", "kestrix: lost the relay");
    // Only the first core ends; the one started in its place finds the file and stays.
    env.set("KESTRIX_FAKE_CORE_ONCE", (scratch.path() / "ended-once").string());
    Server::start("127.0.0.1", 10802);
    const ProcessId first = startedCore();
    ASSERT_TRUE(test::waitFor([] { return Server::isConnected(); }, 5s));

    // Waits for the log and not for isConnected(), which may still hold for the first core.
    ASSERT_TRUE(test::waitFor([&] { return launches() == 2; }, 5s)) << log();
    const ProcessId second = startedCore();
    EXPECT_NE(second, first);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(alive(second));
    EXPECT_TRUE(Server::isConnected());
    EXPECT_EQ(Server::proc.load()->pid(), second);
    // The new core serves the same port, so the proxies are neither switched off nor set a second
    // time.
    EXPECT_EQ(proxiesSet(), 1);
    EXPECT_FALSE(proxiesOffAfterOn());
    EXPECT_TRUE(failuresSeen().empty());
    EXPECT_THAT(log(), HasSubstr("Server.watch kestrix pid=" + std::to_string(first) +
                                 " ended: lost the relay"));
}

TEST_F(ServerControl, ConnectedCoreThatEndsAgainSoonSwitchesProxiesOffAndTellsWhy) {
    // No ONCE file here: the restarted core ends in the same way, and that second end so soon
    // after the first is the one reported.
    env.set("KESTRIX_FAKE_CORE_MODE", kEndsAfterAWhile);
    env.set("KESTRIX_FAKE_CORE_LINE", "kestrix: lost the relay");
    Server::start("127.0.0.1", 10802);
    const auto failure = firstFailure();
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->wasConnected);
    EXPECT_EQ(failure->reason, "lost the relay");
    EXPECT_TRUE(proxiesOffAfterOn());
    EXPECT_FALSE(Server::isRun());
    EXPECT_FALSE(Server::isConnected());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(launches(), 2) << "restarted once, then given up";
    // Set for the first core only; the restart in between does not point git at the port again.
    EXPECT_EQ(proxiesSet(), 1);
}

// The child's output: lines to the log, bounded in length, the last error
// line kept as its last word; and no descriptor of ours but 0, 1 and 2.
TEST_F(ServerControl, ProcessLogsBoundedLinesAndKeepsTheLastErrorLine) {
    env.set("KESTRIX_FAKE_CORE_MODE", "fail");
    // The second line is longer than the limit. It is logged in pieces of 4096 and 5000 - 4096 =
    // 904 characters, and the last piece is what lastLine() returns.
    env.set("KESTRIX_FAKE_CORE_LINE", "first\n" + std::string(5000, 'x'));
    // Fulfilled by the end callback. A second call would throw, as a promise takes only one value.
    std::promise<std::string> ended;
    auto core = Process::start({kFakeCore.string()}, [&](const Process& process) {
        ended.set_value(process.endDescription());
    });
    EXPECT_EQ(core->waitReady(10s), Process::Readiness::Ended);
    EXPECT_EQ(core->lastLine(), std::string(904, 'x'));
    EXPECT_EQ(core->endDescription(), "exit status 1");
    // The callback may come after waitReady() has returned. It uses the promise by reference, so
    // the test has to wait for it before its locals go away.
    auto description = ended.get_future();
    ASSERT_EQ(description.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(description.get(), "exit status 1");
    EXPECT_THAT(log(), HasSubstr("core: first\n"));
    EXPECT_THAT(log(), HasSubstr("core: " + std::string(4096, 'x') + "\n"));
    EXPECT_THAT(log(), HasSubstr("core: " + std::string(904, 'x') + "\n"));
    core->killAndWait();  // ended already: returns at once
}

// Every line on standard output but "ready" goes to the line handler, in
// order; "ready" and the last word work as before.
TEST_F(ServerControl, ProcessHandsOnEveryOutputLineButReady) {
    const fs::path script = scratch.path() / "say";
    test::writeFile(script, "relay down tls-timeout;;relay up\n");
    env.set("KESTRIX_FAKE_CORE_SAY", script.string());
    std::mutex mutex;
    std::vector<std::string> lines;
    auto core = Process::start({kFakeCore.string()}, {}, [&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    });
    EXPECT_EQ(core->waitReady(10s), Process::Readiness::Ready);
    EXPECT_TRUE(test::waitFor(
        [&] {
            std::lock_guard lock(mutex);
            return lines.size() == 2;
        },
        5s));
    core->killAndWait();
    EXPECT_THAT(lines, ElementsAre("relay down tls-timeout", "relay up"));
    EXPECT_THAT(log(), HasSubstr("core: relay up\n"));
}

// The core's reports of its relay reach the handler tagged with their
// connection, and the latest is that connection's health; a start or stop
// begins the next one with none. A change of the network is told with the
// latest health, which it leaves as it is.
TEST_F(ServerControl, RelayReportsAreToldPerConnectionAndTheLatestIsItsHealth) {
    const fs::path script = scratch.path() / "say";
    test::writeFile(script,
                    "relay down tls-timeout;sleep=100;relay up;network changed;relay is fine\n"
                    "sleep=300;relay down unknown-device\n");
    env.set("KESTRIX_FAKE_CORE_SAY", script.string());
    std::mutex mutex;
    std::vector<RelayReport> reports;
    Server::onRelayReport([&](const RelayReport& report) {
        std::lock_guard lock(mutex);
        reports.push_back(report);
    });
    const auto seen = [&](std::size_t count) {
        return test::waitFor(
            [&] {
                std::lock_guard lock(mutex);
                return reports.size() >= count;
            },
            5s);
    };
    using Health = RelayReport::Health;
    Server::start("127.0.0.1", 10802);
    const std::uint64_t first = Server::connection();
    ASSERT_TRUE(seen(3));
    EXPECT_EQ(Server::relayHealth().health, Health::Up);
    EXPECT_EQ(Server::relayHealth().connection, first);

    Server::start("127.0.0.1", 10802);
    const std::uint64_t second = Server::connection();
    EXPECT_NE(second, first);
    EXPECT_EQ(Server::relayHealth().health, Health::Unknown);
    ASSERT_TRUE(seen(4));
    EXPECT_EQ(Server::relayHealth().health, Health::Down);
    EXPECT_EQ(Server::relayHealth().reason, "unknown-device");
    Server::stop();
    EXPECT_EQ(Server::relayHealth().health, Health::Unknown);

    std::lock_guard lock(mutex);
    ASSERT_EQ(reports.size(), 4u) << "a line of another form is no report";
    const std::tuple<Health, std::string, std::uint64_t, bool> expected[] = {
        {Health::Down, "tls-timeout", first, false},
        {Health::Up, "", first, false},
        {Health::Up, "", first, true},
        {Health::Down, "unknown-device", second, false}};
    for (std::size_t n = 0; n < reports.size(); ++n) {
        EXPECT_EQ(std::tie(reports[n].health, reports[n].reason, reports[n].connection,
                           reports[n].networkChanged),
                  expected[n])
            << "report " << n;
    }
}

TEST_F(ServerControl, ProcessGetsNoDescriptorOfOursButTheStandardOnes) {
    // Opened the careless way, as a library might.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // Opened without O_CLOEXEC, it would pass to a child unless Process closes it. It must lie
    // above 2, or it would be one of those the child is meant to have.
    ASSERT_GT(leaked, 2);
    // Descriptor 2 is the control and shows that ls can see one that is there. GNU ls ends with
    // status 2 if it cannot reach a path given as argument, so that status means the descriptor
    // did not arrive.
    const std::pair<int, const char*> cases[] = {{2, "exit status 0"}, {leaked, "exit status 2"}};
    for (const auto& [fd, status] : cases) {
        auto child = Process::start({"/bin/ls", "/proc/self/fd/" + std::to_string(fd)});
        EXPECT_EQ(child->waitReady(10s), Process::Readiness::Ended);
        EXPECT_EQ(child->endDescription(), status) << "descriptor " << fd;
    }
    ::close(leaked);
}

TEST_F(ServerControl, StopRightAfterStartNeverMissesTheCoreBeingLaunched) {
    for (int round = 0; round < 10; ++round) {
        Server::start("127.0.0.1", 10802);
        Server::stop();
        ASSERT_FALSE(Server::isRun()) << "round " << round;
        std::this_thread::sleep_for(20ms);
        ASSERT_FALSE(Server::isRun()) << "a launcher stored its core after stop, round " << round;
        for (const ProcessId pid : Detection::getAppPids(kFakeCore)) {
            if (parentOf(pid) == ::getpid()) {
                EXPECT_FALSE(alive(pid)) << "core " << pid << " outlived stop, round " << round;
            }
        }
    }
}

// core-client: a client in miniature with the real git and gsettings, HOME
// and the desktop settings in temporary folders, and git the only program on
// its PATH (no KDE tools, whatever this machine has).
class KilledClient : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("GIT_CONFIG_GLOBAL", std::nullopt);
        env.set("GIT_CONFIG_NOSYSTEM", "1");
    }
    std::map<std::string, std::string> clientEnv() const {
        return {{"HOME", home.path().string()},
                {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
                {"GSETTINGS_BACKEND", "keyfile"},
                {"PATH", programs.path()}};
    }
    // Starts the client and returns its core's id once it is running.
    ProcessId startClient() {
        client =
            std::make_unique<test::ChildProcess>(Argv{test::paths::coreClient, kFakeCore.string(),
                                                      (home.path() / "config.json").string()},
                                                 clientEnv(), output.string());
        ProcessId pid = -1;
        test::waitFor(
            [&] {
                const std::string text = fs::exists(output) ? test::readFile(output) : "";
                const auto at = text.find("core pid=");
                if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
                    pid = std::stoll(text.substr(at + 9));
                }
                return pid > 0;
            },
            10s);
        return pid;
    }
    std::optional<std::string> gitValue(const std::string& key) {
        const auto result =
            test::runProgram({"git", "config", "--global", "--get", key}, clientEnv());
        if (result.status != 0) {
            return std::nullopt;
        }
        return result.output;
    }

    test::TempDir home;
    test::ProgramFolder programs{{"git"}};
    test::EnvGuard env;
    fs::path output = home.path() / "client.out";
    std::unique_ptr<test::ChildProcess> client;
};

TEST_F(KilledClient, SigkillOfTheClientEndsItsCore) {
    const ProcessId core = startClient();
    ASSERT_GT(core, 0) << test::readFile(output);
    // If the core were dead already, the check after the kill would pass without proving a thing.
    ASSERT_TRUE(alive(core));
    ::kill(client->pid(), SIGKILL);
    // SIGKILL leaves the client no chance to run code of its own, so the end of the core cannot
    // depend on the client's exit path.
    EXPECT_TRUE(ends(core));
}

TEST_F(KilledClient, TerminationSignalsRunTheExitPathFirst) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        const ProcessId core = startClient();
        ASSERT_GT(core, 0) << test::readFile(output);
        // Shows that the proxy was really on; otherwise its absence after the signal would mean
        // nothing.
        EXPECT_EQ(gitValue("http.proxy"), "http://127.0.0.1:10802\n");

        ::kill(client->pid(), signal);
        // Status 0 means the client left by its normal exit and was not ended by the signal
        // itself.
        EXPECT_EQ(client->wait(10s), 0) << test::readFile(output);
        EXPECT_THAT(test::readFile(output), HasSubstr("exited\n"));
        // No waiting here: the core has to be gone before the client exits.
        EXPECT_FALSE(alive(core));
        EXPECT_EQ(gitValue("http.proxy"), std::nullopt);
        // The file is used again in the next round, and startClient() could read the old core's id
        // from it.
        fs::remove(output);
    }
}

}  // namespace
}  // namespace kestrix
