// The whole client over a relay fleet: the real kestrix-client and core on a
// private desktop, as in the client's story, with two nodes that are two
// Debian trojan servers on loopback. The servers know no password of their
// own, only the users table of a private MariaDB server, which the local
// service fills as the client registers on a node (--trojan-db). Each
// server counts the bytes of a connection into the device's row when it
// closes.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <ctime>
#include <iostream>

#include "tests/e2e/ClientWorld.h"
#include "tests/integration/test_core_support.h"
#include "tests/integration/trojan_peers.h"
#include "tests/support/Ports.h"
#include "tests/support/TrojanUserDb.h"

namespace kestrix::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kEmail = "fleet@kestrix.test";
constexpr const char* kPassword = "Fleet-pass-5";

class FleetStory : public ClientWorld {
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
        // Nothing listens where the relays hand what is not trojan.
        const int fallbackPort = freePort();
        nodes = nodeList(0, {{"Tokyo 1", "Japan"}, {"Osaka 1", "Japan"}});
        for (Json& node : nodes) {
            relays.push_back(std::make_unique<PeerServer>(*service, *users, fallbackPort));
            node["port"] = relays.back()->port();
        }
        // The relays' ports are known only now, so the node list is scripted.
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
    }

    void TearDown() override {
        if (HasFailure()) {
            std::cout << "client output (tail):\n" << tail(clientOutput(), 4000) << "\n";
            std::cout << "service output (tail):\n"
                      << tail(service ? service->output() : "", 2000) << "\n";
            for (const auto& relay : relays) {
                std::cout << "relay on " << relay->port() << " (tail):\n"
                          << tail(relay->output(), 1500) << "\n";
            }
        }
    }

    const Desktop& onDesktop() const override { return *desktop; }
    bool clientHasEnded() const override { return client && !client->running(); }
    std::string clientOutput() const {
        const auto file = root.path() / "client.out";
        return fs::exists(file) ? readFile(file) : "";
    }

    // The node the client registered on last, and its relay.
    std::pair<Json, const PeerServer*> currentNode() {
        const std::string ip = lastRegisteredIp(*service);
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (nodes[i]["ip"] == ip) {
                return {nodes[i], relays[i].get()};
            }
        }
        return {Json(), nullptr};
    }

    // Fetches the page through the core as `proxy`; the relay carries it
    // for a user of the database.
    void fetchThroughRelay(const std::string& proxy, const PeerServer& relay) {
        const Fetched fetched = fetchThrough(proxy, page->url("/page"));
        ASSERT_EQ(fetched.code, CURLE_OK) << curl_easy_strerror(fetched.code);
        EXPECT_EQ(fetched.body, PageServer::kPageText);
        const std::string carried =
            "requested connection to 127.0.0.2:" + std::to_string(page->port());
        EXPECT_TRUE(awaited(
            "the relay on " + std::to_string(relay.port()) + " to carry the page",
            [&] {
                const std::string said = relay.output();
                return said.find("authenticated by authenticator") != std::string::npos &&
                       said.find(carried) != std::string::npos;
            },
            5s));
    }

    // The device's row once it has counted more than `before` both ways.
    TrojanUserDb::Row countedBeyond(const TrojanUserDb::Row& before, std::uint64_t atLeast) {
        TrojanUserDb::Row now;
        EXPECT_TRUE(awaited(
            "the device's row to count the page",
            [&] {
                const auto rows = users->rows();
                if (rows.size() != 1) {
                    return false;
                }
                now = rows[0];
                return now.download >= before.download + atLeast && now.upload > before.upload;
            },
            10s))
            << "the row holds download " << now.download << ", upload " << now.upload;
        return now;
    }

    std::unique_ptr<TrojanUserDb> users;
    std::unique_ptr<DevService> service;
    std::vector<std::unique_ptr<PeerServer>> relays;
    Json nodes;
    Json user;
    std::unique_ptr<PageServer> page;
    std::unique_ptr<Desktop> desktop;
    CoreReaper reaper{core()};
    std::unique_ptr<ChildProcess> client;
};

TEST_F(FleetStory, ConnectFetchChangeNodeFetchAgainAndTheDeviceRowCountsTheBytes) {
    // a. A returning user: the client signs in by itself and connects to
    // the node it picks; the device's row is there by then, without a quota.
    writeReturningUser(user["uid"], kEmail, kPassword);
    client = std::make_unique<ChildProcess>(std::vector<std::string>{kClient.string()},
                                            clientEnvironment(*desktop),
                                            (root.path() / "client.out").string());
    ASSERT_TRUE(connected());
    const auto [first, firstRelay] = currentNode();
    ASSERT_TRUE(firstRelay) << "no registration on a node of the fleet";
    const auto firstCore = onlyCore();
    ASSERT_TRUE(firstCore);
    const auto registered = users->rows();
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].quota, -1);
    EXPECT_EQ(registered[0].username, user["uid"].dump());

    // b. A page through the core as SOCKS5, carried by that node's relay.
    ASSERT_NO_FATAL_FAILURE(fetchThroughRelay("socks5h://127.0.0.1:10802", *firstRelay));
    const auto afterFirst = countedBeyond(registered[0], std::strlen(PageServer::kPageText));

    // c. The other node from the menu: a new registration and a new core.
    ASSERT_TRUE(openMenu("Status:Open"));
    ASSERT_TRUE(choose("Node", first["name"]));
    const std::optional<Json> other = otherNode(nodes);
    ASSERT_TRUE(other) << "no other node offered:\n" << describe(shownMenuItems(tree()));
    ASSERT_TRUE(choose(other->at("name")));
    ASSERT_TRUE(awaited("a registration of node " + other->at("ip").get<std::string>(),
                        [&] { return currentNode().first == *other; }));
    ASSERT_TRUE(awaited("a new core in place of pid " + std::to_string(*firstCore), [&] {
        const auto now = onlyCore();
        return now && *now != *firstCore;
    }));
    ASSERT_TRUE(connected());

    // d. The page again, as HTTP proxy, through the other relay: the same
    // row, counting on.
    const PeerServer* otherRelay = currentNode().second;
    ASSERT_NE(otherRelay, firstRelay);
    ASSERT_NO_FATAL_FAILURE(fetchThroughRelay("http://127.0.0.1:10802", *otherRelay));
    countedBeyond(afterFirst, std::strlen(PageServer::kPageText));

    // e. The service never showed the device id, its hash or a database
    // password.
    const std::string said = service->output();
    auto secrets = users->secrets();
    secrets.push_back(registered[0].password);
    for (const Json& device : service->devices()) {
        secrets.push_back(device["uuid"].get<std::string>());
    }
    for (const std::string& secret : secrets) {
        EXPECT_EQ(said.find(secret), std::string::npos) << secret << " is in the service's output";
    }

    // f. The client ends cleanly, and its core with it.
    ASSERT_EQ(::kill(client->pid(), SIGTERM), 0);
    EXPECT_EQ(client->wait(20s), 0);
    EXPECT_TRUE(awaited(
        "no core of ours to run", [&] { return processesRunning(core()).empty(); }, 5s));
}

}  // namespace
}  // namespace kestrix::test
