#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "src/detection/Detection.h"
#include "src/log/LogHandler.h"
#include "src/proxy/ProxyClient.h"
#include "src/server/Server.h"
#include "src/settings/Settings.h"
#include "tests/support/Processes.h"
#include "tests/support/RecordingRunner.h"
#include "tests/support/TempHome.h"

namespace kestrix {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Argv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const fs::path kFakeCore = KESTRIX_FAKE_CORE;

// Alive: it exists and is not a zombie waiting to be collected.
bool alive(ProcessId pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
           line[close + 2] != 'X';
}

ProcessId parentOf(ProcessId pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(line.substr(close + 2));
    char state;
    ProcessId parent = -1;
    fields >> state >> parent;
    return parent;
}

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
        runner->answer({"git", "--version"}, {0, "git version 2.39.5\n"});
        runner->answer(
            {"git", "config", "--global", "--get-regexp"},
            {0, "http.proxy http://127.0.0.1:10802\nhttps.proxy https://127.0.0.1:10802\n"});
        runner->answer({"gsettings"}, {1, ""});
        ProxyClient::reset();
        logs = std::make_unique<LogHandler>("Kestrix", logDir.path().string());
        logs->install();
    }
    void TearDown() override {
        Server::onStartFailed(nullptr);
        Server::stop();
        ProxyClient::reset();
        LogHandler("", "").install();
    }

    ProcessId startedCore() {
        EXPECT_TRUE(test::waitFor([] { return Server::isRun(); }, 5s));
        auto core = Server::proc.load();
        return core ? core->pid() : -1;
    }
    std::string log() { return test::readFile(logDir.path() / "logs" / "Kestrix.log"); }

    test::SettingsFixture fixture{platform::OsKind::Linux};
    test::TempDir scratch;
    test::TempDir logDir;
    test::EnvGuard env;
    fs::path argsFile = scratch.path() / "core-args.txt";
    std::shared_ptr<test::RecordingRunner> runner = std::make_shared<test::RecordingRunner>();
    test::RunnerScope scope{runner};
    std::unique_ptr<LogHandler> logs;
    const std::vector<Argv> proxyOff{
        {"git", "--version"},
        {"git", "config", "--global", "--get-regexp", "^https?\\.proxy$"},
        {"git", "config", "--global", "--unset", "http.proxy"},
        {"git", "config", "--global", "--unset", "https.proxy"}};
};

TEST_F(ServerControl, StartPointsProxiesAtLocalPortThenLaunchesCoreAndLogsIt) {
    Server::start("127.0.0.1", 10802);
    const ProcessId pid = startedCore();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(alive(pid));
    EXPECT_THAT(runner->callsOf("git"),
                ::testing::Contains(
                    Argv{"git", "config", "--global", "http.proxy", "http://127.0.0.1:10802"}));

    // The path with blanks arrives as one argument.
    ASSERT_TRUE(test::waitFor([&] { return fs::exists(argsFile); }, 5s));
    EXPECT_EQ(test::readFile(argsFile),
              kFakeCore.string() + "\n-config\n" + Settings::VPN_CONFIG_PATH.string() + "\n");

    const std::string line = "Server.work cmd=" + kFakeCore.string() + " -config " +
                             Settings::VPN_CONFIG_PATH.string() +
                             " kestrix pid=" + std::to_string(pid) + "\n";
    EXPECT_THAT(log(), HasSubstr(" - INFO: " + line));

    Server::stop();
    EXPECT_FALSE(Server::isRun());
    EXPECT_FALSE(alive(pid)) << "stop returns only once the core has ended";
}

TEST_F(ServerControl, StartWhileRunningReplacesCoreAndSweepsStrays) {
    Server::start("127.0.0.1", 10802);
    const ProcessId first = startedCore();
    test::ChildProcess stray({kFakeCore.string()});
    ASSERT_TRUE(test::waitFor([&] { return alive(stray.pid()); }, 5s));

    Server::start("127.0.0.1", 10802);
    EXPECT_FALSE(alive(first));
    EXPECT_TRUE(test::waitFor([&] { return !stray.running(); }, 5s));
    const ProcessId second = startedCore();
    EXPECT_NE(second, first);
    EXPECT_TRUE(alive(second));
}

TEST_F(ServerControl, StopWithNothingStartedOnlySwitchesProxiesOff) {
    test::ChildProcess stray({kFakeCore.string()});
    Server::stop();
    EXPECT_EQ(runner->calls(), proxyOff);
    EXPECT_TRUE(stray.running()) << "no core in the slot: no sweep";
}

TEST_F(ServerControl, SweepKillsProcessesNamedExactlyKestrixOnly) {
    const fs::path other = scratch.path() / "kestrix2";
    fs::copy_file(kFakeCore, other);
    test::ChildProcess stray({kFakeCore.string()});
    test::ChildProcess lookalike({other.string()});
    ASSERT_TRUE(test::waitFor([&] { return alive(stray.pid()) && alive(lookalike.pid()); }, 5s));
    EXPECT_THAT(Detection::getAppPids(), ::testing::Contains(stray.pid()));
    EXPECT_THAT(Detection::getAppPids(), ::testing::Not(::testing::Contains(lookalike.pid())));

    Server::start("127.0.0.1", 10802);
    const ProcessId core = startedCore();
    Server::stop();
    EXPECT_FALSE(alive(core));
    EXPECT_TRUE(test::waitFor([&] { return !stray.running(); }, 5s));
    EXPECT_TRUE(lookalike.running());
}

TEST_F(ServerControl, CoreThatCannotStartSwitchesProxiesOffLogsAndReports) {
    const std::string missing = (scratch.path() / "no such folder" / "kestrix").string();
    Settings::VPN_TROJAN_CMD = {missing, "-config", Settings::VPN_CONFIG_PATH.string()};
    std::promise<std::string> reported;
    Server::onStartFailed([&](const std::string& reason) { reported.set_value(reason); });

    Server::start("127.0.0.1", 10802);
    auto reason = reported.get_future();
    ASSERT_EQ(reason.wait_for(5s), std::future_status::ready);
    EXPECT_THAT(reason.get(), HasSubstr(missing));
    EXPECT_FALSE(Server::isRun());

    // The proxy-off steps follow the proxy-on steps.
    const auto calls = runner->calls();
    const auto lastOn =
        std::find(calls.begin(), calls.end(),
                  Argv{"git", "config", "--global", "https.proxy", "https://127.0.0.1:10802"});
    ASSERT_NE(lastOn, calls.end());
    EXPECT_EQ(std::vector<Argv>(lastOn + 1, calls.end()), proxyOff);

    EXPECT_THAT(log(), HasSubstr(" - ERROR: Server.work error="));
    EXPECT_THAT(log(), HasSubstr(missing));
}

TEST_F(ServerControl, StopRightAfterStartNeverMissesTheCoreBeingLaunched) {
    for (int round = 0; round < 10; ++round) {
        Server::start("127.0.0.1", 10802);
        Server::stop();
        ASSERT_FALSE(Server::isRun()) << "round " << round;
        std::this_thread::sleep_for(20ms);
        ASSERT_FALSE(Server::isRun()) << "a launcher stored its core after stop, round " << round;
        for (const ProcessId pid : Detection::getAppPids()) {
            if (parentOf(pid) == ::getpid()) {
                EXPECT_FALSE(alive(pid)) << "core " << pid << " outlived stop, round " << round;
            }
        }
    }
}

// core-client: a client in miniature with the real git and gsettings, HOME
// and the desktop settings in temporary folders.
class KilledClient : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("GIT_CONFIG_GLOBAL", std::nullopt);
        env.set("GIT_CONFIG_NOSYSTEM", "1");
    }
    std::map<std::string, std::string> clientEnv() const {
        return {{"HOME", home.path().string()},
                {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
                {"GSETTINGS_BACKEND", "keyfile"}};
    }
    // Starts the client and returns its core's id once it is running.
    ProcessId startClient() {
        client = std::make_unique<test::ChildProcess>(
            Argv{KESTRIX_CORE_CLIENT, kFakeCore.string(), (home.path() / "config.json").string()},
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
    test::EnvGuard env;
    fs::path output = home.path() / "client.out";
    std::unique_ptr<test::ChildProcess> client;
};

TEST_F(KilledClient, SigkillOfTheClientEndsItsCore) {
    const ProcessId core = startClient();
    ASSERT_GT(core, 0) << test::readFile(output);
    ASSERT_TRUE(alive(core));
    ::kill(client->pid(), SIGKILL);
    EXPECT_TRUE(ends(core));
}

TEST_F(KilledClient, TerminationSignalsRunTheExitPathFirst) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        const ProcessId core = startClient();
        ASSERT_GT(core, 0) << test::readFile(output);
        EXPECT_EQ(gitValue("http.proxy"), "http://127.0.0.1:10802\n");

        ::kill(client->pid(), signal);
        EXPECT_EQ(client->wait(10s), 0) << test::readFile(output);
        EXPECT_THAT(test::readFile(output), HasSubstr("exited\n"));
        EXPECT_FALSE(alive(core));
        EXPECT_EQ(gitValue("http.proxy"), std::nullopt);
        fs::remove(output);
    }
}

}  // namespace
}  // namespace kestrix
