// Which node the connection moves to when its relay stops carrying traffic,
// and when: the catalogue's order from the user's node, each node once a
// round, a pause that doubles between rounds, and the user told once. Time
// is a manual clock; the catalogue is built as the tray builds it.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "src/config/Failover.h"
#include "tests/unit/test_config_support.h"

namespace kestrix::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using Kind = Failover::Step::Kind;

// The node of the choice list with `id`.
NodeRef choice(long long id) {
    for (const NodeRef& node : Config::nodes) {
        if (node->at("id") == id) {
            return node;
        }
    }
    ADD_FAILURE() << "node " << id << " is not in the choice list";
    return nullptr;
}

long long idOf(const Failover::Step& step) {
    return step.node ? step.node->at("id").get<long long>() : 0;
}

// Six nodes: 1 and 3 in Japan, 2 and 5 in Germany, 4 in Singapore, 6 with
// no country and no address. 2, 4, 5 and 1 answer ping, fastest first.
json sixNodes(CatalogueFixture& fixture) {
    fixture.pinger->answersInMs = {
        {"127.0.1.2", 10}, {"127.0.1.4", 20}, {"127.0.1.5", 30}, {"127.0.1.1", 40}};
    return json::array({makeNode(1, "Japan", "127.0.1.1"), makeNode(2, "Germany", "127.0.1.2"),
                        makeNode(3, "Japan", "127.0.1.3"), makeNode(4, "Singapore", "127.0.1.4"),
                        makeNode(5, "Germany", "127.0.1.5"),
                        makeNode(6, std::nullopt, std::nullopt)});
}

TEST(Failover, Order_TheUsersCountryThenTheRecommendedThenTheRestOfTheChoiceList) {
    const struct {
        const char* name;
        bool premium;
        long long chosen;
        std::vector<long long> moves;
    } cases[] = {
        // Japan first, then the recommended fastest first, then the rest in
        // menu order (the group without a name sorts first).
        {"premium", true, 1, {3, 2, 4, 5, 6}},
        // The choice list is the recommended nodes alone.
        {"not premium", false, 4, {2, 5, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CatalogueFixture fixture;
        Config::setup_nodes(sixNodes(fixture), c.premium);
        Failover failover(std::make_shared<ManualClock>());
        failover.chosen(choice(c.chosen), c.premium);
        std::vector<long long> moves;
        for (Failover::Step step = failover.relayDown(); step.kind == Kind::MoveTo;
             step = failover.relayDown()) {
            moves.push_back(idOf(step));
            // A node list fetched meanwhile gives new records for the same
            // ids: nodes are matched by id.
            Config::setup_nodes(sixNodes(fixture), c.premium);
        }
        EXPECT_EQ(moves, c.moves);
        EXPECT_TRUE(failover.noneWorks());
    }
}

TEST(Failover, Rounds_EachNodeOnceAPauseThatDoublesAndTheUserToldOnce) {
    CatalogueFixture fixture;
    fixture.pinger->answersInMs = {{"127.0.1.1", 10}, {"127.0.1.2", 20}, {"127.0.1.3", 30}};
    Config::setup_nodes(
        json::array({makeNode(1, "Japan", "127.0.1.1"), makeNode(2, "Japan", "127.0.1.2"),
                     makeNode(3, "Germany", "127.0.1.3")}),
        true);
    auto clock = std::make_shared<ManualClock>();
    Failover failover(clock);
    failover.chosen(choice(1), true);

    // The user's own node working is no news; a move is, once, when the
    // node moved to carries traffic.
    EXPECT_EQ(failover.relayUp().kind, Kind::Stay);
    Failover::Step step = failover.relayDown();
    EXPECT_EQ(step.kind, Kind::MoveTo);
    EXPECT_EQ(idOf(step), 2);
    step = failover.relayUp();
    EXPECT_EQ(step.kind, Kind::Moved);
    EXPECT_EQ(idOf(step), 2);
    EXPECT_EQ(failover.relayUp().kind, Kind::Stay);

    // Down again soon after: the same round, so node 1 is not tried again.
    clock->advance(10s);
    step = failover.relayDown();
    EXPECT_EQ(idOf(step), 3);
    step = failover.relayDown();
    ASSERT_EQ(step.kind, Kind::NoneWorks);
    EXPECT_EQ(step.pause, 5s);
    EXPECT_TRUE(step.tell);
    EXPECT_TRUE(failover.noneWorks());
    EXPECT_EQ(failover.relayDown().kind, Kind::Stay) << "news of a node given up, mid-pause";

    // Each round tries every node from the top of the order, and finds
    // nothing; the pause doubles up to its longest; the user is not told
    // again.
    const std::chrono::seconds pauses[] = {10s, 20s, 40s, 80s, 160s, 300s, 300s};
    for (const auto pause : pauses) {
        SCOPED_TRACE(pause.count());
        clock->advance(step.pause);
        std::vector<long long> tried;
        for (step = failover.pauseOver(); step.kind == Kind::MoveTo; step = failover.relayDown()) {
            tried.push_back(idOf(step));
        }
        EXPECT_EQ(tried, (std::vector<long long>{1, 2, 3}));
        ASSERT_EQ(step.kind, Kind::NoneWorks);
        EXPECT_EQ(step.pause, pause);
        EXPECT_FALSE(step.tell);
    }

    // A node that works again is told, once.
    step = failover.pauseOver();
    ASSERT_EQ(idOf(step), 1);
    step = failover.relayUp();
    EXPECT_EQ(step.kind, Kind::WorksAgain);
    EXPECT_EQ(idOf(step), 1);
    EXPECT_FALSE(failover.noneWorks());
    EXPECT_EQ(failover.relayUp().kind, Kind::Stay);

    // Once it has carried traffic a while, its failure starts a new round,
    // and the pauses start short again.
    clock->advance(Failover::kSettled);
    EXPECT_EQ(idOf(failover.relayDown()), 2);
    EXPECT_EQ(idOf(failover.relayDown()), 3);
    step = failover.relayDown();
    ASSERT_EQ(step.kind, Kind::NoneWorks);
    EXPECT_EQ(step.pause, 5s);
    EXPECT_TRUE(step.tell);

    // The user closing the connection ends it all.
    failover.stopped();
    EXPECT_FALSE(failover.noneWorks());
    EXPECT_EQ(failover.pauseOver().kind, Kind::Stay);
    EXPECT_EQ(failover.relayDown().kind, Kind::Stay);
}

TEST(Failover, NetworkChanged_EndsAPauseAtOnceButStartsARoundEvery5sAtMost) {
    CatalogueFixture fixture;
    fixture.pinger->answersInMs = {{"127.0.1.1", 10}, {"127.0.1.2", 20}};
    Config::setup_nodes(
        json::array({makeNode(1, "Japan", "127.0.1.1"), makeNode(2, "Japan", "127.0.1.2")}), false);
    auto clock = std::make_shared<ManualClock>();
    Failover failover(clock);
    failover.chosen(choice(1), false);
    EXPECT_EQ(failover.networkChanged().kind, Kind::Stay) << "connected: the core asks its relay";

    // Both nodes fail at once: the pause after that round is 5 s, and a
    // change of the network within them, just after the round began, waits.
    EXPECT_EQ(idOf(failover.relayDown()), 2);
    ASSERT_EQ(failover.relayDown().kind, Kind::NoneWorks);
    clock->advance(1s);
    EXPECT_EQ(failover.networkChanged().kind, Kind::Stay);

    // Later in a longer pause, a change starts the next round at once.
    clock->advance(4s);
    Failover::Step step = failover.pauseOver();
    EXPECT_EQ(idOf(step), 1);
    EXPECT_EQ(idOf(failover.relayDown()), 2);
    step = failover.relayDown();
    ASSERT_EQ(step.kind, Kind::NoneWorks);
    EXPECT_EQ(step.pause, 10s);
    clock->advance(5s);
    step = failover.networkChanged();
    ASSERT_EQ(step.kind, Kind::MoveTo);
    EXPECT_EQ(idOf(step), 1);
    EXPECT_EQ(failover.networkChanged().kind, Kind::Stay) << "not pausing";
    step = failover.relayUp();
    EXPECT_EQ(step.kind, Kind::WorksAgain);
    EXPECT_EQ(failover.pauseOver().kind, Kind::Stay) << "the old pause's timer, late";
}

}  // namespace
}  // namespace kestrix::test
