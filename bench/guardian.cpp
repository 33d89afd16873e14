// Guardian benchmark: the time from kill -9 of the connected client until the
// user's own proxy settings are back, put back by the client's guardian:
// git's global keys, GNOME's proxy (GSettings' key-file backend) and KDE's
// (kioslaverc, through the tests' stand-in of its configuration tools). Each
// round starts the real client with a stored session against the local
// service with its relay, waits until the proxies point at its core, kills
// the client and watches the three files every quarter millisecond. Where the
// time goes comes from when each file was back and from the guardian's own
// log line (its wait for the ownership, git, the system proxy).
//
// Usage: guardian [ROUNDS]   (default 20; starts its own Xvfb; runs in
// namespaces of its own, so 10802 and the core sweep are its alone)
//
// Each round has a fresh HOME, so the real user's settings are never touched.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "src/crypt/Aescrypt.h"
#include "src/fileTools/JsonText.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/DevService.h"
#include "tests/support/Display.h"
#include "tests/support/Ports.h"
#include "tests/support/TempHome.h"

namespace {
namespace fs = std::filesystem;
using namespace kestrix;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

constexpr int kCorePort = 10802;
constexpr const char* kUserGitProxy = "http://proxy.user.test:3128";

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

double msBetween(SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string contents(const fs::path& file) {
    std::error_code error;
    return fs::exists(file, error) ? test::readFile(file) : "";
}

// The three settings files, and whether each is the user's own again.
struct Settings3 {
    fs::path git, gnome, kde;
    bool gitBack() const {
        const std::string text = contents(git);
        return text.find("proxy.user.test:3128") != std::string::npos &&
               text.find("10802") == std::string::npos;
    }
    bool gnomeBack() const {
        const std::string text = contents(gnome);
        return text.find("mode='auto'") != std::string::npos &&
               text.find("10802") == std::string::npos;
    }
    bool kdeBack() const {
        const std::string text = contents(kde);
        return text.find("ProxyType=1") != std::string::npos &&
               text.find("10802") == std::string::npos;
    }
};

struct Round {
    double git = -1, gnome = -1, kde = -1;  // ms after the kill, when each was back
    double ownership = -1, gitSteps = -1, systemSteps = -1;  // the guardian's own figures
    double guardianEnd = -1;                                 // ms after the kill
    double all() const { return std::max({git, gnome, kde}); }
};

// "(ownership X ms, git Y ms, system proxy Z ms)" of the guardian's log.
void readGuardianLine(const std::string& log, Round& round) {
    static const std::regex figures(R"(ownership (\d+) ms, git (\d+) ms, system proxy (\d+) ms)");
    std::smatch found;
    if (std::regex_search(log, found, figures)) {
        round.ownership = std::stod(found[1]);
        round.gitSteps = std::stod(found[2]);
        round.systemSteps = std::stod(found[3]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    if (test::accepts(kCorePort)) {
        std::fprintf(stderr, "guardian: something already listens on 127.0.0.1:%d\n", kCorePort);
        return 1;
    }
    // An ended client's guardian becomes this program's child.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    test::XvfbDisplay display;
    test::DevService service(std::nullopt, test::DevService::Relay::On);
    const Json nodes = Json::array({{{"id", 1},
                                     {"name", "Tokyo 1"},
                                     {"country", "Japan"},
                                     {"ip", "127.0.0.11"},
                                     {"host", "127.0.0.1"},
                                     {"port", service.relayPort()}}});
    service.override({{"path", "/v2/node/all"},
                      {"body", Json{{"code", 200}, {"message", "ok"}, {"data", nodes}}.dump()}});
    const Json user = service.addUser({{"email", "bench@kestrix.test"}, {"password", "bench-pw"}});
    const std::string session =
        Aescrypt(test::kTestCommonKey)
            .aesencrypt(jsontext::dump(
                {{"uid", user["uid"]}, {"email", "bench@kestrix.test"}, {"password", "bench-pw"}},
                jsontext::Chars::Ascii));

    test::TempDir resources;
    fs::copy(fs::path(test::paths::sourceDir) / "linux", resources.path() / "linux",
             fs::copy_options::recursive);
    fs::copy_file(service.deployFolder() / "deploy.json", resources.path() / "deploy.json");
    fs::copy_file(service.caFile(), resources.path() / "linux" / "cacert.pem",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(test::paths::coreBin, resources.path() / "linux" / "kestrix",
                  fs::copy_options::overwrite_existing);
    test::TempDir tools;
    for (const char* name : {"kwriteconfig5", "kreadconfig5"}) {
        fs::create_symlink(test::paths::fakeKconfig, tools.path() / name);
    }

    std::vector<Round> done;
    for (int r = 0; r < rounds; ++r) {
        test::TempDir home;
        const fs::path hidden = home.path() / ".Kestrix";
        fs::create_directories(hidden);
        fs::permissions(hidden, fs::perms::owner_all);
        test::writeFile(hidden / "session.json", session);
        const char* path = std::getenv("PATH");
        const std::map<std::string, std::string> env = {
            {"DISPLAY", display.name()},
            {"HOME", home.path().string()},
            {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
            {"GSETTINGS_BACKEND", "keyfile"},
            {"GIT_CONFIG_GLOBAL", (home.path() / ".gitconfig").string()},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {"PATH", tools.path().string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"KESTRIX_RESOURCE_BASE", resources.path().string()},
            {"KESTRIX_COMMON_KEY", test::kTestCommonKey},
            {"KESTRIX_CORE_KEY", test::kTestCoreKey},
            {"KESTRIX_ACCESS_KEY", test::kTestAccessKey},
            {"KESTRIX_BASE_API", service.baseApi()},
            {"KESTRIX_HTML_API", service.htmlApi()},
            {"KESTRIX_SERVICE_DOMAIN", "kestrix.localhost"},
            {"NO_AT_BRIDGE", "1"},
            {"LANG", "C.UTF-8"},
            {"LC_ALL", "C.UTF-8"}};
        // The user's own settings.
        test::runProgram({"git", "config", "--global", "http.proxy", kUserGitProxy}, env);
        test::runProgram({"gsettings", "set", "org.gnome.system.proxy", "mode", "'auto'"}, env);
        for (const auto& [key, value] :
             {std::pair{"ProxyType", "1"}, std::pair{"httpProxy", "http://proxy.user.test 3128"}}) {
            test::runProgram({(tools.path() / "kwriteconfig5").string(), "--file", "kioslaverc",
                              "--group", "Proxy Settings", "--key", key, value},
                             env);
        }
        const Settings3 files{home.path() / ".gitconfig",
                              home.path() / ".config/glib-2.0/settings/keyfile",
                              home.path() / ".config/kioslaverc"};
        const auto output = home.path() / "client.out";

        Round round;
        test::ChildProcess client({std::string(test::paths::binaryDir) + "/kestrix-client"}, env,
                                  output.string());
        const bool on = test::waitFor(
            [&] {
                return contents(output).find("Server.work proxies point at") != std::string::npos &&
                       !files.gitBack() && !files.gnomeBack() && !files.kdeBack();
            },
            30s);
        std::smatch pid;
        const std::string said = contents(output);
        if (!on || !std::regex_search(said, pid, std::regex(R"(Guardian pid=(\d+))"))) {
            std::fprintf(stderr, "guardian: round %d: the client did not connect:\n%s\n", r + 1,
                         said.c_str());
            return 1;
        }
        const pid_t guardian = std::stoi(pid[1]);
        // Everything settled: the launcher's thread done, the icon shown.
        std::this_thread::sleep_for(300ms);

        const auto killed = SteadyClock::now();
        ::kill(client.pid(), SIGKILL);
        const auto limit = killed + 10s;
        while (SteadyClock::now() < limit &&
               (round.git < 0 || round.gnome < 0 || round.kde < 0 || round.guardianEnd < 0)) {
            const auto now = SteadyClock::now();
            if (round.git < 0 && files.gitBack()) {
                round.git = msBetween(killed, now);
            }
            if (round.gnome < 0 && files.gnomeBack()) {
                round.gnome = msBetween(killed, now);
            }
            if (round.kde < 0 && files.kdeBack()) {
                round.kde = msBetween(killed, now);
            }
            int status = 0;
            if (round.guardianEnd < 0 && ::waitpid(guardian, &status, WNOHANG) == guardian) {
                round.guardianEnd = msBetween(killed, now);
            }
            usleep(250);
        }
        client.wait(5s);
        readGuardianLine(contents(hidden / "logs" / "Kestrix-guardian.log"), round);
        if (round.git < 0 || round.gnome < 0 || round.kde < 0) {
            std::fprintf(stderr, "guardian: round %d: not everything came back:\n%s\n", r + 1,
                         contents(hidden / "logs" / "Kestrix-guardian.log").c_str());
            return 1;
        }
        test::waitFor([] { return !test::accepts(kCorePort); }, 10s);
        done.push_back(round);
        std::printf("round %2d: %6.1f ms (git %.1f, GNOME %.1f, KDE %.1f; guardian ended %.1f)\n",
                    r + 1, round.all(), round.git, round.gnome, round.kde, round.guardianEnd);
    }

    auto medianOf = [&](auto field) {
        std::vector<double> values;
        for (const Round& round : done) {
            values.push_back(field(round));
        }
        return median(values);
    };
    const double total = medianOf([](const Round& r) { return r.all(); });
    const double gitBack = medianOf([](const Round& r) { return r.git; });
    const double gnomeBack = medianOf([](const Round& r) { return r.gnome; });
    const double ownership = medianOf([](const Round& r) { return r.ownership; });
    const double gitSteps = medianOf([](const Round& r) { return r.gitSteps; });
    const double systemSteps = medianOf([](const Round& r) { return r.systemSteps; });
    std::printf("\n%d rounds, medians in ms after kill -9 of the client\n", rounds);
    std::printf("%-62s %8.1f\n", "git's keys back", gitBack);
    std::printf("%-62s %8.1f\n", "GNOME's proxy back", gnomeBack);
    std::printf("%-62s %8.1f\n", "KDE's proxy back: all of the user's settings back", total);
    std::printf("%-62s %8.1f\n", "the guardian has ended",
                medianOf([](const Round& r) { return r.guardianEnd; }));
    std::printf("\nwhere the time goes (the guardian's own log line, whole ms)\n");
    std::printf("%-62s %8.1f\n", "the client's end until the guardian holds the ownership",
                ownership);
    std::printf("%-62s %8.1f\n", "git: version probe, read, write or unset per key", gitSteps);
    std::printf("%-62s %8.1f\n", "system proxy: GNOME in the process, KDE by its tools",
                systemSteps);
    std::printf("%-62s %8.1f\n", "rest: the kernel ending the client, the guardian waking",
                total - ownership - gitSteps - systemSteps);
    return 0;
}
