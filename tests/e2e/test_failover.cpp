// A node whose relay stops carrying traffic, from outside: the real
// kestrix-client and core on a private desktop with two nodes that are two
// Debian trojan servers on loopback, sharing the users table of a private
// MariaDB server that the local service fills as the client registers on a
// node (as in the fleet story). What the relays hand over when a device is
// not theirs goes to a small web site of the test's. Desktop notifications
// land in the stand-in notification service, so a test reads what the user
// was told.
//
// Each fault strikes the relay of the node the client is connected through;
// the time from the fault to the first page through the other node is
// printed, for docs/fault-matrix.md.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <sstream>
#include <thread>

#include "tests/e2e/ClientWorld.h"
#include "tests/integration/test_core_clients.h"
#include "tests/integration/test_core_support.h"
#include "tests/integration/trojan_peers.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/Ports.h"
#include "tests/support/TrojanUserDb.h"

namespace kestrix::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kEmail = "failover@kestrix.test";
constexpr const char* kPassword = "Failover-pass-7";
constexpr const char* kNoneWorks =
    "No node works at the moment. Kestrix keeps trying in the background.";

enum class Fault {
    Stops,                // the relay's process ends
    NeverFinishesTls,     // its port takes connections and never answers TLS
    DoesNotKnowTheDevice  // its web site answers for the device
};

struct Case {
    const char* name;
    Fault fault;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class RelayFailover : public ClientWorld {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(
            requirePrograms({"Xvfb", "trayer", "xdotool", "import", "convert", "dbus-daemon",
                             "gsettings", "git", "trojan", "mariadb-install-db", "mariadb"}));
        fs::create_directories(home() / ".config");
        fs::create_directories(scratch());

        users = std::make_unique<TrojanUserDb>();
        service = std::make_unique<DevService>(std::nullopt, DevService::Relay::Off,
                                               users->serviceOptions());
        site = std::make_unique<PageServer>("127.0.0.1");
        nodes = nodeList(0, {{"Tokyo 1", "Japan"}, {"Osaka 1", "Japan"}});
        for (Json& node : nodes) {
            relays.push_back(std::make_unique<PeerServer>(*service, *users, site->port()));
            node["port"] = relays.back()->port();
        }
        service->override(
            {{"path", "/v2/node/all"},
             {"body", Json{{"code", 200}, {"message", "ok"}, {"data", nodes}}.dump()}});
        user = service->addUser({{"email", kEmail},
                                 {"password", kPassword},
                                 {"member_type", 2},
                                 {"member_validity_time", std::time(nullptr) + 3 * 86400}});
        layOutResources(*service);
        page = std::make_unique<PageServer>("127.0.0.2");
        desktop = startDesktop();
        notices = std::make_unique<ChildProcess>(
            std::vector<std::string>{test::paths::notifications}, desktop->environment(),
            (root.path() / "notices.out").string());
        ASSERT_TRUE(waitFor([&] { return noticesText().find("ready\n") == 0; }, 10s))
            << "the notification stand-in did not start: " << noticesText();

        writeReturningUser(user["uid"], kEmail, kPassword);
        client = std::make_unique<ChildProcess>(std::vector<std::string>{kClient.string()},
                                                clientEnvironment(*desktop),
                                                (root.path() / "client.out").string());
        ASSERT_TRUE(connected());
        ASSERT_TRUE(pageArrives()) << "no page through the first node";
    }

    void TearDown() override {
        std::cout << "notifications:\n" << noticesText() << std::endl;
        if (HasFailure()) {
            std::cout << "client output (tail):\n" << tail(clientOutput(), 6000) << "\n";
            std::cout << "service output (tail):\n"
                      << tail(service ? service->output() : "", 1500) << "\n";
        }
    }

    const Desktop& onDesktop() const override { return *desktop; }
    bool clientHasEnded() const override { return client && !client->running(); }
    std::string clientOutput() const {
        const auto file = root.path() / "client.out";
        return fs::exists(file) ? readFile(file) : "";
    }
    std::string noticesText() const {
        const auto file = root.path() / "notices.out";
        return fs::exists(file) ? readFile(file) : "";
    }
    // What the user was told, one notification a line.
    std::vector<std::string> notifications() const {
        std::vector<std::string> lines;
        std::istringstream all(noticesText());
        for (std::string line; std::getline(all, line);) {
            if (line != "ready") {
                lines.push_back(line.substr(line.find('\t') + 1));  // the body
            }
        }
        return lines;
    }

    // The index of the node the client registered on last.
    std::size_t current() {
        const std::string ip = lastRegisteredIp(*service);
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (nodes[i]["ip"] == ip) {
                return i;
            }
        }
        ADD_FAILURE() << "no registration on a node of the fleet";
        return 0;
    }
    int registrations() {
        const auto requests = service->requests();
        return static_cast<int>(std::count_if(requests.begin(), requests.end(), [](const Json& r) {
            return r["path"] == "/v2/node/register";
        }));
    }
    int coreStarts() const {
        const std::string said = clientOutput();
        int count = 0;
        for (auto at = said.find("Server.work cmd="); at != std::string::npos;
             at = said.find("Server.work cmd=", at + 1)) {
            ++count;
        }
        return count;
    }

    // One fetch through the core, bounded by `limit`: true when the page
    // itself came (a relay's web site answers 400 in its place).
    bool pageArrives(std::chrono::milliseconds limit = 15s) {
        const Fetched fetched =
            fetchThrough("socks5h://127.0.0.1:10802", page->url("/page"), limit);
        return fetched.code == CURLE_OK && fetched.status == 200 &&
               fetched.body == PageServer::kPageText;
    }
    // Fetches until the page comes through the relay `to`, for at most
    // `limit`; how long it took from `since`, or nothing.
    std::optional<std::chrono::milliseconds> pageThrough(std::size_t to,
                                                         SteadyClock::time_point since,
                                                         std::chrono::milliseconds limit) {
        const std::string carried =
            "requested connection to 127.0.0.2:" + std::to_string(page->port());
        const auto carriedBefore = countOf(relays[to]->output(), carried);
        while (SteadyClock::now() - since < limit) {
            if (pageArrives(2s) && countOf(relays[to]->output(), carried) > carriedBefore) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() -
                                                                             since);
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    std::unique_ptr<TrojanUserDb> users;
    std::unique_ptr<DevService> service;
    std::unique_ptr<PageServer> site;
    std::vector<std::unique_ptr<PeerServer>> relays;
    Json nodes;
    Json user;
    std::unique_ptr<PageServer> page;
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<ChildProcess> notices;
    CoreReaper reaper{core()};
    std::unique_ptr<ChildProcess> client;
};

class OneRelayFails : public RelayFailover, public ::testing::WithParamInterface<Case> {};

// The relay of the current node fails in each way the core can tell: within
// 5 s pages come through the other node, and the user is told once where
// the connection went.
TEST_P(OneRelayFails, PagesComeThroughTheOtherNodeWithinFiveSecondsAndTheUserIsToldOnce) {
    const std::size_t from = current();
    const std::size_t to = 1 - from;
    const int port = relays[from]->port();
    std::unique_ptr<SilentListener> silent;

    const auto struck = SteadyClock::now();
    switch (GetParam().fault) {
        case Fault::Stops:
            relays[from].reset();
            break;
        case Fault::NeverFinishesTls:
            relays[from].reset();
            silent = std::make_unique<SilentListener>(port);
            break;
        case Fault::DoesNotKnowTheDevice:
            users->execute("DELETE FROM trojan.users");
            break;
    }
    const auto took = pageThrough(to, struck, 5s);
    ASSERT_TRUE(took) << "no page through " << nodes[to]["name"] << " within 5 s of the fault";
    std::cout << GetParam().name << ": a page through " << nodes[to]["name"].get<std::string>()
              << " " << took->count() << " ms after the fault" << std::endl;
    EXPECT_EQ(current(), to);

    const std::string moved = "Kestrix moved to the node " + nodes[to]["name"].get<std::string>() +
                              ": the node before it stopped carrying traffic.";
    EXPECT_TRUE(awaited(
        "the notification of the move", [&] { return !notifications().empty(); }, 5s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(notifications(), std::vector<std::string>{moved});
    // The node moved to is the stored choice, as a node chosen from the
    // menu is.
    const Json settings = Json::parse(readFile(hidden() / "settings.json"));
    EXPECT_EQ(settings["node"], nodes[to]["id"]);
    EXPECT_TRUE(connected());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OneRelayFails,
    ::testing::Values(Case{"RelayStops", Fault::Stops},
                      Case{"NeverFinishesTls", Fault::NeverFinishesTls},
                      Case{"DoesNotKnowTheDevice", Fault::DoesNotKnowTheDevice}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Every relay down: the user is told once, the icon says so while the
// status row keeps its text, and the client keeps trying in rounds ever
// further apart (no storm of registrations or cores). A relay back: told
// once, and pages come through it.
TEST_F(RelayFailover, NoNodeWorksIsToldOnceWithoutAStormAndARelayBackIsToldOnce) {
    const std::size_t back = 1 - current();
    const int backPort = relays[back]->port();
    relays[0].reset();
    relays[1].reset();
    pageArrives(2s);  // the page that finds the relay gone

    ASSERT_TRUE(awaited(
        "the notice that no node works", [&] { return !notifications().empty(); }, 15s));
    const auto told = SteadyClock::now();
    EXPECT_EQ(notifications(), std::vector<std::string>{kNoneWorks});
    EXPECT_TRUE(awaited(
        "the closed icon", [&] { return desktop->trayIcon(scratch()) == IconLook::Closed; }, 5s));
    EXPECT_TRUE(openMenu("Status:Open"));
    desktop->key("Escape");
    EXPECT_NE(clientOutput().find("TaskBarIcon no node works; the next round in 5000 ms"),
              std::string::npos);

    // The next round comes after 5 s, the one after it 10 s after that: in
    // the first 12 s, one round, one registration and one core for each node.
    const int registered = registrations();
    const int started = coreStarts();
    std::this_thread::sleep_for(12s - (SteadyClock::now() - told));
    EXPECT_LE(registrations() - registered, 2);
    EXPECT_LE(coreStarts() - started, 2);
    std::cout << "in the 12 s after the notice: " << registrations() - registered
              << " registrations, " << coreStarts() - started << " core starts" << std::endl;
    EXPECT_EQ(notifications(), std::vector<std::string>{kNoneWorks}) << "told more than once";

    relays[back] = std::make_unique<PeerServer>(*service, *users, site->port(), backPort);
    const auto restarted = SteadyClock::now();
    const std::string again =
        "Kestrix works again, through the node " + nodes[back]["name"].get<std::string>() + ".";
    ASSERT_TRUE(awaited(
        "the notice that a node works again", [&] { return notifications().size() == 2; }, 30s));
    EXPECT_EQ(notifications().back(), again);
    const auto page = pageThrough(back, restarted, 40s);
    EXPECT_TRUE(page) << "no page through the relay back";
    if (page) {
        std::cout << "a page through the relay back " << page->count() << " ms after its start"
                  << std::endl;
    }
    EXPECT_TRUE(connected());
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(notifications().size(), 2u);
}

}  // namespace
}  // namespace kestrix::test
