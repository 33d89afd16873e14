// Connect benchmark: launches the client with a stored session against the
// local service (with its relay) offering 300 nodes that answer ping on
// loopback, and prints the time from launch until the proxy core accepts a
// connection on 127.0.0.1:10802, split by the client's own log lines into
// start-up, sign-in, node list, ping, registration and core start, and until
// the system proxy and git point at the core. The goal is measured net of the
// tray's fixed 0.5 s pause before it connects. Then the system-proxy and git
// steps alone, timed apart in this process.
//
// Usage: connect [ROUNDS]   (default 5; starts its own Xvfb; 10802 must be free)
//
// Each round has a fresh HOME (git's global file and GNOME's settings in it,
// keyfile backend), so the real user's settings are never touched.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "src/crypt/Aescrypt.h"
#include "src/fileTools/JsonText.h"
#include "src/git/Git.h"
#include "src/platform/Platform.h"
#include "src/proxy/ProxyClient.h"
#include "src/server/Server.h"
#include "src/settings/Settings.h"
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
using SystemClock = std::chrono::system_clock;

constexpr int kCorePort = 10802;
constexpr int kNodes = 300;
// Launch until the core accepts, net of the icon pause below.
constexpr double kGoalMs = 250;
// The tray pauses this long before the connect that follows a node list.
constexpr double kIconPauseMs = 500;

// 300 nodes on distinct loopback addresses, all leading to the relay.
Json loopbackNodes(int relayPort) {
    const char* countries[] = {"Japan", "Singapore", "United States", "Germany", "France"};
    Json nodes = Json::array();
    for (int i = 0; i < kNodes; ++i) {
        nodes.push_back(
            {{"id", i + 1},
             {"name", "Node " + std::to_string(i + 1)},
             {"country", countries[i % 5]},
             {"ip", "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(i % 250 + 1)},
             {"host", "127.0.0.1"},
             {"port", relayPort}});
    }
    return nodes;
}

// Milliseconds since the epoch of a log line's "YYYY-MM-DD HH:MM:SS,mmm"
// (local time, as the client writes it).
std::optional<double> stamp(const std::string& line) {
    std::tm parts{};
    std::istringstream in(line);
    in >> std::get_time(&parts, "%Y-%m-%d %H:%M:%S");
    char comma = 0;
    int millis = 0;
    if (in.fail() || !(in >> comma >> millis) || comma != ',') {
        return std::nullopt;
    }
    parts.tm_isdst = -1;
    return static_cast<double>(std::mktime(&parts)) * 1000.0 + millis;
}

double epochMs(SystemClock::time_point at) {
    return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

// The moments of one connect, in ms after launch (negative: not seen).
struct Round {
    std::map<std::string, double> at;
    double acceptMs = -1;
    double get(const std::string& name) const {
        const auto it = at.find(name);
        return it == at.end() ? -1 : it->second;
    }
};

// The first log line of each milestone.
void readMilestones(const std::string& output, double launchMs, Round& round) {
    const std::pair<const char*, std::vector<std::string>> milestones[] = {
        {"config answered", {"/manage/get_config", "response="}},
        {"login sent", {"/user/login;"}},
        {"login answered", {"/user/login", "response="}},
        {"nodes sent", {"/node/all;"}},
        {"nodes answered", {"/node/all", "response="}},
        {"register sent", {"/node/register;"}},
        {"register answered", {"/node/register", "response="}},
        {"core spawned", {"Server.work cmd="}},
        {"proxies on", {"Server.work proxies point at"}},
    };
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const auto when = stamp(line);
        if (!when) {
            continue;
        }
        for (const auto& [name, parts] : milestones) {
            const bool all = std::all_of(parts.begin(), parts.end(), [&](const std::string& p) {
                return line.find(p) != std::string::npos;
            });
            // A request line has no "response=" part.
            const bool request = parts.size() == 1 && line.find("response=") != std::string::npos;
            if (all && !request && !round.at.count(name)) {
                round.at[name] = *when - launchMs;
            }
        }
    }
}

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// The system-proxy and git steps of a connect, run in this process as the
// client runs them, in a HOME of their own (keyfile backend): start-up's
// clean-up with nothing set, switching on, switching off. Medians in ms.
struct ProxySteps {
    double cleanUp = 0, proxyOn = 0, gitOn = 0, off = 0;
};

double median(std::vector<double> values);

ProxySteps proxyStepsMs(int rounds) {
    test::TempDir home;
    test::EnvGuard env;
    env.set("HOME", home.path().string());
    env.set("XDG_CONFIG_HOME", (home.path() / ".config").string());
    env.set("GSETTINGS_BACKEND", "keyfile");
    env.set("GIT_CONFIG_GLOBAL", (home.path() / ".gitconfig").string());
    Settings::VPN_CONFIG_DIR = home.path() / ".Kestrix";
    platform::createPrivateDirectories(Settings::VPN_CONFIG_DIR);
    std::vector<double> cleanUp, proxyOn, gitOn, off;
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        Server::stopProxy();
        cleanUp.push_back(msSince(start));
        start = std::chrono::steady_clock::now();
        ProxyClient::open("127.0.0.1", kCorePort);
        proxyOn.push_back(msSince(start));
        start = std::chrono::steady_clock::now();
        Git::setProxy(kCorePort);
        gitOn.push_back(msSince(start));
        start = std::chrono::steady_clock::now();
        Server::stopProxy();
        off.push_back(msSince(start));
    }
    ProxyClient::reset();
    return {median(cleanUp), median(proxyOn), median(gitOn), median(off)};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (test::accepts(kCorePort)) {
        std::fprintf(stderr, "connect: something already listens on 127.0.0.1:%d\n", kCorePort);
        return 1;
    }
    test::XvfbDisplay display;
    test::DevService service(std::nullopt, test::DevService::Relay::On);
    service.override(
        {{"path", "/v2/node/all"},
         {"body",
          Json{{"code", 200}, {"message", "ok"}, {"data", loopbackNodes(service.relayPort())}}
              .dump()}});
    const Json user = service.addUser({{"email", "bench@kestrix.test"}, {"password", "bench-pw"}});
    const std::string session =
        Aescrypt(test::kTestCommonKey)
            .aesencrypt(jsontext::dump(
                {{"uid", user["uid"]}, {"email", "bench@kestrix.test"}, {"password", "bench-pw"}},
                jsontext::Chars::Ascii));

    // The resource base: the service's deploy.json, the artwork, its CA, the
    // repository's geo data and the built core.
    test::TempDir resources;
    fs::copy(fs::path(test::paths::sourceDir) / "linux", resources.path() / "linux",
             fs::copy_options::recursive);
    fs::copy_file(service.deployFolder() / "deploy.json", resources.path() / "deploy.json");
    fs::copy_file(service.caFile(), resources.path() / "linux" / "cacert.pem",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(test::paths::coreBin, resources.path() / "linux" / "kestrix",
                  fs::copy_options::overwrite_existing);

    std::vector<Round> done;
    for (int r = 0; r < rounds; ++r) {
        test::TempDir home;
        fs::create_directories(home.path() / ".Kestrix");
        fs::permissions(home.path() / ".Kestrix", fs::perms::owner_all);
        test::writeFile(home.path() / ".Kestrix" / "session.json", session);
        const std::map<std::string, std::string> env = {
            {"DISPLAY", display.name()},
            {"HOME", home.path().string()},
            {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
            {"GSETTINGS_BACKEND", "keyfile"},
            {"GIT_CONFIG_GLOBAL", (home.path() / ".gitconfig").string()},
            {"KESTRIX_RESOURCE_BASE", resources.path().string()},
            {"KESTRIX_COMMON_KEY", test::kTestCommonKey},
            {"KESTRIX_CORE_KEY", test::kTestCoreKey},
            {"KESTRIX_ACCESS_KEY", test::kTestAccessKey},
            {"KESTRIX_BASE_API", service.baseApi()},
            {"KESTRIX_HTML_API", service.htmlApi()},
            {"KESTRIX_SERVICE_DOMAIN", "kestrix.localhost"},
            // No accessibility bus here; the toolkit must not go looking for one.
            {"NO_AT_BRIDGE", "1"},
            {"LANG", "C.UTF-8"},
            {"LC_ALL", "C.UTF-8"}};
        const auto output = home.path() / "client.out";

        const auto launch = SystemClock::now();
        Round round;
        {
            test::ChildProcess client({std::string(test::paths::binaryDir) + "/kestrix-client"},
                                      env, output.string());
            const auto limit = launch + 30s;
            while (SystemClock::now() < limit && client.running()) {
                if (test::accepts(kCorePort)) {
                    round.acceptMs = epochMs(SystemClock::now()) - epochMs(launch);
                    break;
                }
                usleep(1000);
            }
            // The launcher points the proxies at the core once it accepts.
            test::waitFor(
                [&] {
                    return fs::exists(output) &&
                           test::readFile(output).find("Server.work proxies point at") !=
                               std::string::npos;
                },
                5s);
            client.stop();  // SIGTERM: the client's exit path stops its core
        }
        test::waitFor([] { return !test::accepts(kCorePort); }, 10s);
        readMilestones(test::readFile(output), epochMs(launch), round);
        if (round.acceptMs < 0) {
            std::fprintf(stderr, "connect: round %d: the core never accepted; client output:\n%s\n",
                         r + 1, test::readFile(output).c_str());
            return 1;
        }
        done.push_back(round);
        std::printf("round %d: %.0f ms\n", r + 1, round.acceptMs);
    }

    // Shares as spans between milestones, medians over the rounds.
    struct Share {
        const char* label;
        const char* from;  // nullptr: launch
        const char* to;    // nullptr: the core accepts
    };
    const Share shares[] = {
        {"start-up: process, settings, blocking config request", nullptr, "config answered"},
        {"start-up: toolkit, proxy clean-up, login window", "config answered", "login sent"},
        {"sign-in: /user/login", "login sent", "login answered"},
        {"hand-over to the tray until the node request", "login answered", "nodes sent"},
        {"node list: /node/all (300 nodes)", "nodes sent", "nodes answered"},
        {"ping, catalogue, config file + icon pause", "nodes answered", "register sent"},
        {"registration: /node/register", "register sent", "register answered"},
        {"system proxy, git proxy, core spawn", "register answered", "core spawned"},
        {"core start until it accepts", "core spawned", nullptr},
    };
    // After the core accepts, off the path above: the launcher points the
    // system proxy and git at it.
    const Share after{"then system proxy and git point at the core", nullptr, "proxies on"};
    const auto point = [](const Round& round, const char* name) {
        return name ? round.get(name) : round.acceptMs;
    };
    std::printf("\n%d nodes, %d rounds (medians, ms after launch of the client)\n", kNodes, rounds);
    std::printf("%-56s %8s %8s\n", "share", "ms", "%");
    std::vector<double> totals;
    for (const Round& round : done) {
        totals.push_back(round.acceptMs);
    }
    const double total = median(totals);
    double pingSpan = -1;
    for (const Share& share : shares) {
        std::vector<double> spans;
        for (const Round& round : done) {
            const double from = share.from ? round.get(share.from) : 0;
            const double to = point(round, share.to);
            if (from >= 0 && to >= 0) {
                spans.push_back(to - from);
            }
        }
        const double ms = median(spans);
        if (std::string(share.to ? share.to : "") == "register sent") {
            pingSpan = ms;
        }
        std::printf("%-56s %8.0f %7.0f%%\n", share.label, ms, total > 0 ? 100 * ms / total : 0);
    }
    std::printf("%-56s %8.0f\n", "total: launch until the core accepts on 10802", total);
    {
        std::vector<double> spans, totalsOn;
        for (const Round& round : done) {
            const double on = round.get(after.to);
            if (on >= 0) {
                spans.push_back(on - round.acceptMs);
                totalsOn.push_back(on);
            }
        }
        std::printf("%-56s %8.0f\n", after.label, median(spans));
        std::printf("%-56s %8.0f\n", "launch until the proxies point at the core",
                    median(totalsOn));
    }
    const double net = total - kIconPauseMs;
    std::printf("\nnet of the tray's %.0f ms icon pause: %.0f ms; goal %.0f ms: %s\n", kIconPauseMs,
                net, kGoalMs, net <= kGoalMs ? "met" : "missed");
    if (pingSpan >= 0) {
        std::printf(
            "of the ping/catalogue span, %.0f ms is the tray's pause before it connects (the icon\n"
            "changes after 0.5 s); the ping of %d loopback nodes, the catalogue and the config\n"
            "file take the remaining ~%.0f ms.\n",
            kIconPauseMs, kNodes, std::max(0.0, pingSpan - kIconPauseMs));
    }
    const ProxySteps steps = proxyStepsMs(std::max(rounds, 5));
    std::printf(
        "\nthe system-proxy and git steps alone (medians, ms), as the client runs them:\n"
        "  start-up clean-up, nothing set (UI thread, before the login window) %6.1f\n"
        "  system proxy on (launcher thread, after the core accepts)           %6.1f\n"
        "  git proxy on (launcher thread, after the core accepts)              %6.1f\n"
        "  both off (stop, exit)                                               %6.1f\n",
        steps.cleanUp, steps.proxyOn, steps.gitOn, steps.off);
    return 0;
}
