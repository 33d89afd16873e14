// Failover benchmark: the time from the death of the relay that the client
// is connected through to the first byte of a page through the next node,
// and where that time goes, split by the client's own log lines.
//
// The world is the failover tests': the real client and core on an Xvfb
// display of their own, against the local service, with two nodes that are
// two Debian trojan servers on loopback sharing a private MariaDB server's
// users table. Each round starts the client afresh with a stored session,
// waits for a page through the node it connected to and a second more,
// kills that node's relay and fetches every 50 ms (each fetch given up after 2 s) until a
// page comes through the other one; then it ends the client and starts the
// killed relay again on its port.
//
// Usage: failover [ROUNDS]   (default 20). The program runs in process and
// network namespaces of its own (tests/support/OwnNamespaces.cpp), so the
// client's port and its sweep of cores reach nothing outside.

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/test_core_clients.h"
#include "tests/integration/test_core_support.h"
#include "tests/integration/trojan_peers.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/DevService.h"
#include "tests/support/Display.h"
#include "tests/support/OwnNamespaces.h"
#include "tests/support/Ports.h"
#include "tests/support/TempHome.h"
#include "tests/support/TrojanUserDb.h"

namespace {
namespace fs = std::filesystem;
using namespace kestrix;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using SystemClock = std::chrono::system_clock;

constexpr int kCorePort = 10802;

double epochMs(SystemClock::time_point at) {
    return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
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

// A GET of `url` through the core as SOCKS5, given up after 2 s: whether
// the page came whole, and when its first byte did.
struct Fetch {
    bool page = false;
    SystemClock::time_point firstByte;
};

Fetch fetch(const std::string& url) {
    struct Body {
        std::string text;
        std::optional<SystemClock::time_point> first;
    } body;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "socks5h://127.0.0.1:10802");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2000L);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* into) {
            auto* body = static_cast<Body*>(into);
            if (!body->first) {
                body->first = SystemClock::now();
            }
            body->text.append(data, size * count);
            return size * count;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    Fetch result;
    result.page = code == CURLE_OK && status == 200 && body.text == test::PageServer::kPageText;
    if (body.first) {
        result.firstByte = *body.first;
    }
    return result;
}

// The first log line after the fault of each milestone, in ms after it.
std::map<std::string, double> milestones(const std::string& output, double faultMs) {
    const std::pair<const char*, std::vector<std::string>> wanted[] = {
        {"core says down", {"core: relay down"}},
        {"tray hears it", {"TaskBarIcon relay down"}},
        {"register sent", {"/node/register;"}},
        {"register answered", {"/node/register", "response="}},
        {"core spawned", {"Server.work cmd="}},
        {"core ready", {"Server.work ready"}},
        {"proxies on", {"Server.work proxies point at"}},
        {"core says up", {"core: relay up"}},
    };
    std::map<std::string, double> at;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const auto when = stamp(line);
        if (!when || *when < faultMs) {
            continue;
        }
        for (const auto& [name, parts] : wanted) {
            const bool all = std::all_of(parts.begin(), parts.end(), [&](const std::string& p) {
                return line.find(p) != std::string::npos;
            });
            const bool request = parts.size() == 1 && line.find("response=") != std::string::npos;
            if (all && !request && !at.count(name)) {
                at[name] = *when - faultMs;
            }
        }
    }
    return at;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    if (!test::inNamespacesOfOurOwn()) {
        std::fprintf(stderr,
                     "failover: needs namespaces of its own (root): the client sweeps every "
                     "process named kestrix it can see\n");
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    test::XvfbDisplay display;
    test::TrojanUserDb users;
    test::DevService service(std::nullopt, test::DevService::Relay::Off, users.serviceOptions());
    test::PageServer site("127.0.0.1");  // where the relays hand what is not theirs
    test::PageServer page("127.0.0.2");
    Json nodes = Json::array();
    std::vector<std::unique_ptr<test::PeerServer>> relays;
    std::vector<int> ports;
    for (int id = 1; id <= 2; ++id) {
        relays.push_back(std::make_unique<test::PeerServer>(service, users, site.port()));
        ports.push_back(relays.back()->port());
        nodes.push_back({{"id", id},
                         {"name", id == 1 ? "Tokyo 1" : "Osaka 1"},
                         {"country", "Japan"},
                         {"ip", "127.0.0." + std::to_string(10 + id)},
                         {"host", "127.0.0.1"},
                         {"port", ports.back()}});
    }
    service.override({{"path", "/v2/node/all"},
                      {"body", Json{{"code", 200}, {"message", "ok"}, {"data", nodes}}.dump()}});
    const Json user = service.addUser({{"email", "bench@kestrix.test"},
                                       {"password", "bench-pw-1"},
                                       {"member_type", 2},
                                       {"member_validity_time", std::time(nullptr) + 86400}});

    // The resource base: the service's deploy.json, the artwork, its CA, the
    // tests' geo data (127.0.0.2 goes through the relay) and the built core.
    test::TempDir resources;
    const test::CoreResources coreFiles(service.caFile());
    fs::create_directories(resources.path() / "linux");
    fs::copy_file(service.deployFolder() / "deploy.json", resources.path() / "deploy.json");
    for (const auto& entry : fs::directory_iterator(fs::path(test::paths::sourceDir) / "linux")) {
        if (entry.path().extension() == ".png") {
            fs::copy_file(entry.path(), resources.path() / "linux" / entry.path().filename());
        }
    }
    for (const char* file : {"cacert.pem", "geoip.dat", "geosite.dat"}) {
        fs::copy_file(coreFiles.path() / file, resources.path() / "linux" / file);
    }
    fs::copy_file(test::paths::coreBin, resources.path() / "linux" / "kestrix");

    std::vector<double> totals;
    std::vector<std::map<std::string, double>> split;
    for (int r = 0; r < rounds; ++r) {
        test::TempDir home;
        fs::create_directories(home.path() / ".Kestrix");
        test::writeFile(home.path() / ".Kestrix" / "settings.json", "{\"language\": 1}\n");
        test::writeFile(
            home.path() / ".Kestrix" / "session.json",
            Json{{"uid", user["uid"]}, {"email", "bench@kestrix.test"}, {"password", "bench-pw-1"}}
                .dump());
        const std::map<std::string, std::string> env = {
            {"DISPLAY", display.name()},
            {"HOME", home.path().string()},
            {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
            {"GSETTINGS_BACKEND", "keyfile"},
            {"GIT_CONFIG_GLOBAL", (home.path() / ".gitconfig").string()},
            {"GIT_CONFIG_NOSYSTEM", "1"},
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
        const auto output = home.path() / "client.out";
        test::ChildProcess client({std::string(test::paths::binaryDir) + "/kestrix-client"}, env,
                                  output.string());
        if (!test::waitFor([&] { return fetch(page.url("/page")).page; }, 30s)) {
            std::fprintf(stderr, "failover: round %d: no page through the first node:\n%s\n", r + 1,
                         test::readFile(output).c_str());
            return 1;
        }
        std::string ip;
        for (const auto& request : service.requests()) {
            if (request["path"] == "/v2/node/register") {
                ip = Json::parse(request["body"].get<std::string>()).value("ip", "");
            }
        }
        const std::size_t from = ip == nodes[0]["ip"] ? 0 : 1;
        // Connected as a user finds it: the proxies point at the core, and
        // the tray's pause after the connection has passed.
        test::waitFor(
            [&] {
                return test::readFile(output).find("Server.work proxies point at") !=
                       std::string::npos;
            },
            10s);
        std::this_thread::sleep_for(1s);

        // Its death: once the process has ended (trojan takes some tens of
        // milliseconds over SIGTERM).
        relays[from].reset();
        const auto fault = SystemClock::now();
        std::optional<SystemClock::time_point> through;
        const std::string carried =
            "requested connection to 127.0.0.2:" + std::to_string(page.port());
        const auto carriedBefore = test::countOf(relays[1 - from]->output(), carried);
        while (SystemClock::now() - fault < 30s) {
            const Fetch got = fetch(page.url("/page"));
            if (got.page && test::countOf(relays[1 - from]->output(), carried) > carriedBefore) {
                through = got.firstByte;
                break;
            }
            usleep(50000);
        }
        client.stop();
        relays[from] = std::make_unique<test::PeerServer>(service, users, site.port(), ports[from]);
        if (!through) {
            std::fprintf(stderr, "failover: round %d: no page through the other node:\n%s\n", r + 1,
                         test::readFile(output).c_str());
            return 1;
        }
        const double total = epochMs(*through) - epochMs(fault);
        totals.push_back(total);
        split.push_back(milestones(test::readFile(output), epochMs(fault)));
        split.back()["first byte"] = total;
        std::printf("round %d: %.0f ms\n", r + 1, total);
        test::waitFor([] { return !test::accepts(kCorePort); }, 10s);
    }

    struct Share {
        const char* label;
        const char* from;  // nullptr: the relay's death
        const char* to;
    };
    const Share shares[] = {
        {"the core finds the relay gone and says so", nullptr, "core says down"},
        {"the tray hears it (the UI thread's queue)", "core says down", "tray hears it"},
        {"node change: config file, old core stopped, proxies off", "tray hears it",
         "register sent"},
        {"registration: /node/register", "register sent", "register answered"},
        {"new core spawned", "register answered", "core spawned"},
        {"new core ready", "core spawned", "core ready"},
        {"until the first byte through the next node", "core ready", "first byte"},
    };
    // Off that path: the fetches go to the port itself, while the launcher
    // points the system proxy and git at it.
    const Share aside{"(aside: the system proxy and git point at the new core)", "core ready",
                      "proxies on"};
    std::printf("\n%d rounds, medians in ms\n", rounds);
    std::printf("%-62s %8s\n", "span", "ms");
    std::vector<Share> all(std::begin(shares), std::end(shares));
    all.push_back(aside);
    for (const Share& share : all) {
        std::vector<double> spans;
        for (const auto& at : split) {
            const auto from = share.from ? at.find(share.from) : at.end();
            const auto to = at.find(share.to);
            if ((share.from && from == at.end()) || to == at.end()) {
                continue;
            }
            spans.push_back(to->second - (share.from ? from->second : 0));
        }
        std::printf("%-62s %8.0f\n", share.label, median(spans));
    }
    std::printf("%-62s %8.0f\n", "total: the relay's death to the first byte through the next",
                median(totals));
    const auto [least, most] = std::minmax_element(totals.begin(), totals.end());
    std::printf("%-62s %8.0f / %.0f\n", "fastest / slowest round", *least, *most);
    curl_global_cleanup();
    return 0;
}
