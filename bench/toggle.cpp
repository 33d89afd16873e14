// Connect/disconnect benchmark: `start` then `stop` of Server, ROUNDS times
// (50 unless given), with the real git and the desktop's real settings, and
// prints the median and the slowest of each step. `start` is timed until the
// core is stored and until the system proxy and git point at it; `stop`
// includes waiting for the killed core, the core sweep and switching the
// proxies off. Then the system-proxy and git steps alone, timed apart, and
// how much of each step outside commands take.
//
// HOME, the XDG folder and the desktop's proxy settings (a key file) are put
// in a temporary folder first, so the user's own git configuration and
// desktop settings are never touched. Like the client's, each stop kills
// every process named "kestrix" on the machine.
//
// Usage: toggle CORE [ROUNDS]   CORE: the core executable; it gets
// "-config <temporary file>" and should keep running until killed.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/git/Git.h"
#include "src/platform/CommandRunner.h"
#include "src/platform/Platform.h"
#include "src/proxy/ProxyClient.h"
#include "src/server/Server.h"
#include "src/settings/Settings.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The system's runner, timed: how much of a step the outside commands take.
class TimingRunner final : public kestrix::CommandRunner {
public:
    kestrix::CommandResult run(const std::vector<std::string>& argv) override {
        const auto begin = Clock::now();
        auto result = system_.run(argv);
        spentMs += msSince(begin);
        ++commands;
        return result;
    }
    bool isInstalled(const std::string& program) override { return system_.isInstalled(program); }
    void clear() {
        spentMs = 0;
        commands = 0;
    }

    double spentMs = 0;  // touched by one thread at a time: Server serialises its steps
    int commands = 0;

private:
    kestrix::SystemCommandRunner system_;
};

void report(const char* name, std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    std::printf("%-28s median %7.1f ms   max %7.1f ms\n", name, samples[samples.size() / 2],
                samples.back());
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrix;
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: toggle CORE [ROUNDS]\n");
        return 2;
    }
    const fs::path core = fs::absolute(argv[1]);
    const int rounds = argc == 3 ? std::max(1, std::atoi(argv[2])) : 50;

    std::string folder = (fs::temp_directory_path() / "kestrix-toggle-XXXXXX").string();
    if (!::mkdtemp(folder.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    platform::setEnvironment("HOME", folder);
    platform::setEnvironment("XDG_CONFIG_HOME", folder + "/.config");
    platform::setEnvironment("GSETTINGS_BACKEND", "keyfile");
    platform::setEnvironment("GIT_CONFIG_NOSYSTEM", "1");
    ::unsetenv("GIT_CONFIG_GLOBAL");

    Settings::VPN_CONFIG_DIR = fs::path(folder) / ".Kestrix";
    platform::createPrivateDirectories(Settings::VPN_CONFIG_DIR);
    Settings::VPN_CONFIG_PATH = Settings::VPN_CONFIG_DIR / "config.json";
    Settings::VPN_TROJAN_CMD = {core.string(), "-config", Settings::VPN_CONFIG_PATH.string()};

    auto timing = std::make_shared<TimingRunner>();
    CommandRunner::set(timing);
    Server::stopProxy();
    std::vector<double> startCall, startToRunning, startToConnected, startCommands, stop,
        stopCommands;
    int commandsPerStart = 0;
    int commandsPerStop = 0;
    for (int round = 0; round < rounds; ++round) {
        timing->clear();
        auto begin = Clock::now();
        Server::start("127.0.0.1", 10802);
        startCall.push_back(msSince(begin));
        while (!Server::isRun()) {
            if (msSince(begin) > 10'000) {
                std::fprintf(stderr, "the core did not start\n");
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        startToRunning.push_back(msSince(begin));
        while (!Server::isConnected()) {
            if (msSince(begin) > 10'000) {
                std::fprintf(stderr, "the proxies were not pointed at the core\n");
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        startToConnected.push_back(msSince(begin));
        startCommands.push_back(timing->spentMs);
        commandsPerStart = timing->commands;
        timing->clear();
        begin = Clock::now();
        Server::stop();
        stop.push_back(msSince(begin));
        stopCommands.push_back(timing->spentMs);
        commandsPerStop = timing->commands;
    }
    std::printf("%d rounds, core %s\n", rounds, core.c_str());
    report("start (call returns)", startCall);
    report("start (until core stored)", startToRunning);
    report("start (until proxies point)", startToConnected);
    report(("  its " + std::to_string(commandsPerStart) + " commands").c_str(), startCommands);
    report("stop", stop);
    report(("  its " + std::to_string(commandsPerStop) + " commands").c_str(), stopCommands);

    // The steps alone, as the launcher and stop run them: the desktop's
    // proxy, then git's.
    std::vector<double> proxyOn, gitOn, proxyOff, gitOff, cleanUp;
    for (int round = 0; round < rounds; ++round) {
        auto begin = Clock::now();
        ProxyClient::open("127.0.0.1", 10802);
        proxyOn.push_back(msSince(begin));
        begin = Clock::now();
        Git::setProxy(10802);
        gitOn.push_back(msSince(begin));
        begin = Clock::now();
        Git::unsetProxy();
        gitOff.push_back(msSince(begin));
        begin = Clock::now();
        ProxyClient::close();
        proxyOff.push_back(msSince(begin));
        // Start-up's clean-up: nothing of ours is set.
        begin = Clock::now();
        Server::stopProxy();
        cleanUp.push_back(msSince(begin));
    }
    std::printf("\nthe proxy steps alone, timed apart\n");
    report("system proxy on", proxyOn);
    report("git proxy on", gitOn);
    report("git proxy off", gitOff);
    report("system proxy off", proxyOff);
    report("start-up clean-up (nothing set)", cleanUp);
    fs::remove_all(folder);
    return 0;
}
