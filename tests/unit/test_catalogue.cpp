/*
 * Drives the static Config catalogue through setup_nodes, refresh_nodes and changeNode, and checks
 * the choice list, the country groups, the recommended nodes and the current node they leave
 * behind. Each test creates a CatalogueFixture first, then fills its pinger with answer times per
 * address; an address with no entry counts as not answering. Because Config and Settings are
 * shared static state, a test that loops over cases builds a new fixture for each one. Persistence
 * is checked by reading the two VPN files back, and often by deleting one first so that any later
 * write shows up.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/fileTools/FileTool.h"
#include "tests/unit/test_config_support.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test::CatalogueFixture;
using test::idsOf;
using test::makeNode;
using test::makeNodes;

// The host that the configuration file names, deciphered; nothing when
// there is no file.
std::optional<std::string> hostInFile() {
    if (!fs::exists(Settings::VPN_CONFIG_PATH)) {
        return std::nullopt;
    }
    // The file must hold remote_addr as text: at() and get throw otherwise, which fails the
    // calling test instead of yielding an empty result.
    const json record = FileTool::loadJson(Settings::VPN_CONFIG_PATH.string());
    return AES_ECB_TROJAN().aesdecrypt(record.at("remote_addr").get<std::string>());
}

// Gives nothing both when the file is absent and when it has no "node" key, so a caller cannot
// tell these two apart. The value keeps its JSON type, which lets a test distinguish the number 9
// from the text "9".
std::optional<json> storedNodeInFile() {
    if (!fs::exists(Settings::VPN_SETTING_PATH)) {
        return std::nullopt;
    }
    const json record = FileTool::loadJson(Settings::VPN_SETTING_PATH.string());
    // The contains check must come first, because operator[] on a const JSON object may not be
    // used with a missing key.
    return record.contains("node") ? std::optional<json>(record["node"]) : std::nullopt;
}

// Must stay in step with the host that makeNodes gives a node of this id, since the tests compare
// the deciphered file against it.
std::string hostOf(int id) {
    return "relay-" + std::to_string(id) + ".kestrix.localhost";
}

// Keeps the map's own iteration order and does not sort, so a test can tell the order of the
// groups from the sorted order of Config::countries.
std::vector<std::string> groupNames(const CountryMap& groups) {
    std::vector<std::string> names;
    for (const auto& [name, members] : groups) {
        names.push_back(name);
    }
    return names;
}

TEST(Catalogue, Countries_SortedByCodePointWithTheRecommendedGroupInFront) {
    CatalogueFixture fixture;
    // A braced list of JSON objects becomes a JSON array. Node 2 has no country and lands in the
    // group with the empty name.
    const json list = {makeNode(1, "Japan", "127.0.1.1"), makeNode(2, std::nullopt, "127.0.1.2"),
                       makeNode(3, "Germany", "127.0.1.3")};
    Config::setup_nodes(list, true);
    // Nobody answers here, so no recommended group is put in front. The plain list is sorted,
    // while the groups below stay in the order in which their countries were first received:
    // Japan, empty, Germany.
    EXPECT_EQ(Config::countries, (std::vector<std::string>{"", "Germany", "Japan"}));
    EXPECT_EQ(groupNames(Config::countries_dict),
              (std::vector<std::string>{"Japan", "", "Germany"}));
    EXPECT_EQ(idsOf(*Config::countries_dict.find("")), (std::vector<long long>{2}));

    // A locale-aware order would put the umlauts beside A and O.
    fixture.pinger->answersInMs = {{"127.0.1.4", 10}};
    // By code point Z is U+005A, Ä is U+00C4, Ö is U+00D6 and 中 is U+4E2D, so Zambia comes before
    // Ägypten and the Chinese name comes last.
    const json named = {makeNode(1, "中国", "127.0.1.1"),    makeNode(2, "Österreich", "127.0.1.2"),
                        makeNode(3, "Zambia", "127.0.1.3"),  makeNode(4, "Ägypten", "127.0.1.4"),
                        makeNode(5, "Germany", "127.0.1.5"), makeNode(6, "Japan", "127.0.1.6"),
                        makeNode(7, "Japan", "127.0.1.7")};
    Config::setup_nodes(named, true);
    EXPECT_EQ(Config::countries,
              (std::vector<std::string>{"Recommended location", "Germany", "Japan", "Zambia",
                                        "Ägypten", "Österreich", "中国"}));
    EXPECT_EQ(idsOf(*Config::countries_dict.find("Japan")), (std::vector<long long>{6, 7}));
    EXPECT_EQ(idsOf(*Config::countries_dict.find("Recommended location")),
              (std::vector<long long>{4}));
}

TEST(Catalogue, Recommend_FiveFastestInStableOrderFromOnePing) {
    CatalogueFixture fixture;
    // Entry id - 1 belongs to node id. Node 8 gets no time and so never answers. Sorted, the times
    // are 5, 10, 10, 20, 30, 40, 50; the cut after five drops node 6 (40 ms) and node 3 (50 ms).
    const int times[] = {30, 10, 50, 10, 20, 40, 5};
    for (int id = 1; id <= 7; ++id) {
        fixture.pinger->answersInMs["127.0.1." + std::to_string(id)] = times[id - 1];
    }
    Config::setup_nodes(makeNodes(8), false);

    // 2 and 4 tie at 10 ms and keep the order the ping reported them in.
    EXPECT_EQ(idsOf(Config::recommend), (std::vector<long long>{7, 2, 4, 5, 1}));
    // One call must carry all eight targets. This is an ASSERT because the lines below index
    // calls[0].
    ASSERT_EQ(fixture.pinger->calls.size(), 1u);
    EXPECT_EQ(fixture.pinger->calls[0].targets.size(), 8u);
    EXPECT_EQ(fixture.pinger->calls[0].timeout, std::chrono::milliseconds(2000));
    EXPECT_EQ(fixture.pinger->calls[0].tries, 3);
}

TEST(Catalogue, Recommend_SameAddressPingedOnceAndOnlyTheLaterNodeCounts) {
    CatalogueFixture fixture;
    fixture.pinger->answersInMs = {{"127.0.1.1", 5}, {"127.0.1.2", 9}};
    // Nodes 1 and 3 share an address. Node 3 takes over the entry but keeps its first place among
    // the targets, so the 5 ms answer ranks node 3 first and node 1 is not recommended at all.
    const json list = {makeNode(1, "Japan", "127.0.1.1"), makeNode(2, "Japan", "127.0.1.2"),
                       makeNode(3, "Germany", "127.0.1.1", "8443")};
    Config::setup_nodes(list, true);

    EXPECT_EQ(idsOf(Config::recommend), (std::vector<long long>{3, 2}));
    const auto& targets = fixture.pinger->calls.at(0).targets;
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].address, "127.0.1.1");
    // The TCP fallback connects to the node that the address now stands for.
    EXPECT_EQ(targets[0].port, std::optional<std::uint16_t>(8443));
    EXPECT_EQ(targets[1].address, "127.0.1.2");
}

TEST(Catalogue, NodesWithoutAddress_AreGroupedAndListedButNeverPinged) {
    CatalogueFixture fixture;
    fixture.pinger->answersInMs = {{"127.0.1.3", 5}};
    // Three forms of a missing address are covered: none given to makeNode, an empty string, and
    // an explicit JSON null set on the next line.
    json withNull = makeNode(4, "Japan", std::nullopt);
    withNull["ip"] = nullptr;
    const json list = {makeNode(1, "Japan", std::nullopt), makeNode(2, "Japan", ""),
                       makeNode(3, "Japan", "127.0.1.3"), withNull};
    Config::setup_nodes(list, true);

    const auto& targets = fixture.pinger->calls.at(0).targets;
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].address, "127.0.1.3");
    EXPECT_EQ(idsOf(*Config::countries_dict.find("Japan")), (std::vector<long long>{1, 2, 3, 4}));
    // The four received nodes come first, then node 3 once more as the only recommended one.
    EXPECT_EQ(idsOf(Config::nodes), (std::vector<long long>{1, 2, 3, 4, 3}));
}

TEST(Catalogue, ChoiceList_PremiumGetsEveryNodeThenTheRecommendedOnesAgain) {
    CatalogueFixture fixture;
    fixture.pinger->answersInMs = {{"127.0.1.4", 30}, {"127.0.1.7", 10}, {"127.0.1.9", 20}};
    const json list = makeNodes(10);

    Config::setup_nodes(list, true);
    // Ten received nodes plus the three that answered.
    ASSERT_EQ(Config::nodes.size(), 13u);
    EXPECT_EQ(idsOf(Config::recommend), (std::vector<long long>{7, 9, 4}));
    for (std::size_t i = 0; i < 3; ++i) {
        // The same records, not copies: the tray marks the current one in every group.
        EXPECT_EQ(Config::nodes[10 + i], Config::recommend[i]);
    }
    // Index 6 holds node 7, the fastest, so its entry among the received nodes and its recommended
    // entry must be one record.
    EXPECT_EQ(Config::nodes[6], Config::recommend[0]);
    EXPECT_EQ(Config::countries.front(), "Recommended location");
    EXPECT_EQ(*Config::countries_dict.find("Recommended location"), Config::recommend);

    Config::setup_nodes(list, false);
    EXPECT_EQ(idsOf(Config::nodes), (std::vector<long long>{7, 9, 4}));

    // A refresh labels the group in the plural, setup in the singular. The old label must be gone
    // afterwards, which shows that the groups are rebuilt and not added to. The four entries are
    // this label and three countries.
    Config::refresh_nodes(list, true);
    EXPECT_EQ(Config::countries.front(), "Recommended locations");
    EXPECT_EQ(Config::countries_dict.find("Recommended location"), nullptr);
    EXPECT_EQ(Config::countries.size(), 4u);
}

TEST(Catalogue, SetupNodes_CurrentNodeFromTheStoredId) {
    // Nodes 1..10; 7, 9 and 4 answer in that order of speed.
    const struct {
        const char* name;
        // Without a value the "node" setting is left untouched, which differs from the row that
        // stores 0 even though both must choose the fastest node.
        std::optional<json> stored;
        bool vip;
        long long expected;
    } cases[] = {
        {"no stored id, premium: fastest", std::nullopt, true, 7},
        {"no stored id, other user: fastest", std::nullopt, false, 7},
        {"stored 0 is no stored id", json(0), true, 7},
        {"stored id in the choice list, premium", json(2), true, 2},
        {"stored id among the recommended, other user", json(4), false, 4},
        {"stored id as text", json("9"), false, 9},
        {"stored id not recommended, other user: fastest", json(2), false, 7},
        {"stored id gone, premium: first received node", json(99), true, 1},
        {"stored id gone, other user: fastest", json(99), false, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CatalogueFixture fixture;
        fixture.pinger->answersInMs = {{"127.0.1.4", 30}, {"127.0.1.7", 10}, {"127.0.1.9", 20}};
        if (c.stored) {
            Settings::settings["node"] = *c.stored;
        }
        Config::setup_nodes(makeNodes(10), c.vip);

        ASSERT_TRUE(Config::current_node);
        EXPECT_EQ(Config::current_node->at("id"), c.expected);
        // A missing file gives an empty optional, which fails the comparison instead of throwing.
        // The next check also shows that an id stored as the text "9" is written back as a number.
        EXPECT_EQ(hostInFile(), hostOf(static_cast<int>(c.expected)));
        EXPECT_EQ(storedNodeInFile(), json(c.expected));
    }
}

TEST(Catalogue, SetupNodes_NobodyAnswers) {
    {
        SCOPED_TRACE("other user: no current node, nothing written");
        CatalogueFixture fixture;
        // The first setup makes node 2 current and writes both files. Deleting them afterwards
        // makes any write by the second setup visible.
        fixture.pinger->answersInMs = {{"127.0.1.2", 10}};
        Config::setup_nodes(makeNodes(3), false);
        ASSERT_TRUE(Config::current_node);
        fs::remove(Settings::VPN_CONFIG_PATH);
        fs::remove(Settings::VPN_SETTING_PATH);

        fixture.pinger->answersInMs.clear();
        Config::setup_nodes(makeNodes(3), false);
        EXPECT_FALSE(Config::current_node);
        EXPECT_TRUE(Config::nodes.empty());
        EXPECT_EQ(Config::countries, (std::vector<std::string>{"Germany", "Japan", "Singapore"}));
        EXPECT_FALSE(fs::exists(Settings::VPN_CONFIG_PATH));
        EXPECT_FALSE(fs::exists(Settings::VPN_SETTING_PATH));
        // The id in memory survives although the current node is cleared and nothing is written.
        EXPECT_EQ(Settings::settings["node"], 2);
    }
    {
        SCOPED_TRACE("premium: the first received node");
        CatalogueFixture fixture;
        Config::setup_nodes(makeNodes(3), true);
        ASSERT_TRUE(Config::current_node);
        EXPECT_EQ(Config::current_node->at("id"), 1);
        EXPECT_EQ(hostInFile(), hostOf(1));
        EXPECT_EQ(Config::countries.size(), 3u);
    }
}

TEST(Catalogue, EmptyList_ChangesNothing) {
    CatalogueFixture fixture;
    fixture.pinger->answersInMs = {{"127.0.1.2", 10}};
    Config::setup_nodes(makeNodes(3), true);
    const NodeRef current = Config::current_node;
    const auto countries = Config::countries;
    fs::remove(Settings::VPN_CONFIG_PATH);

    // An empty array, null, an empty object and a plain string all count as no list. The refresh
    // passes false on purpose: if it were processed, the choice list would shrink from its four
    // entries.
    for (const json& empty : {json::array(), json(), json::object(), json("nodes")}) {
        Config::setup_nodes(empty, true);
        Config::refresh_nodes(empty, false);
    }
    EXPECT_EQ(Config::current_node, current);
    EXPECT_EQ(Config::countries, countries);
    EXPECT_EQ(Config::nodes.size(), 4u);
    // The single call stems from the first setup, so an empty list must be turned away before any
    // ping.
    EXPECT_EQ(fixture.pinger->calls.size(), 1u);
    EXPECT_FALSE(fs::exists(Settings::VPN_CONFIG_PATH));
}

TEST(Catalogue, RefreshNodes_KeepsTheVeryRecordWhileTheListHoldsItsId) {
    for (const bool vip : {true, false}) {
        SCOPED_TRACE(vip ? "premium" : "other user");
        CatalogueFixture fixture;
        fixture.pinger->answersInMs = {{"127.0.1.2", 10}, {"127.0.1.3", 20}};
        Config::setup_nodes(makeNodes(3), vip);
        const NodeRef current = Config::current_node;
        ASSERT_EQ(current->at("id"), 2);
        fs::remove(Settings::VPN_CONFIG_PATH);

        // Node 2 now has another host and no longer answers, so it is not
        // recommended (and for other users not even in the choice list).
        json list = makeNodes(3);
        list[1]["host"] = "moved.kestrix.localhost";
        fixture.pinger->answersInMs = {{"127.0.1.3", 20}};
        Config::refresh_nodes(list, vip);

        // Compares the record itself, not just its id. The next line follows from this: the
        // current node keeps its old host although the new list carries another one.
        EXPECT_EQ(Config::current_node, current);
        EXPECT_EQ(Config::current_node->at("host"), hostOf(2));
        EXPECT_EQ(idsOf(Config::recommend), (std::vector<long long>{3}));
        EXPECT_EQ(Config::countries.front(), "Recommended locations");
        EXPECT_FALSE(fs::exists(Settings::VPN_CONFIG_PATH));
    }
}

TEST(Catalogue, RefreshNodes_ReplacesACurrentNodeThatIsGone) {
    const struct {
        const char* name;
        bool vip;
        // Answers for the refresh alone; setup always runs with node 2 as the fastest. Unlike
        // setup with a stored id that is gone, a premium refresh prefers the fastest node, 5, over
        // the first received, 3.
        std::map<std::string, int> answers;
        long long expected;
        bool written;
    } cases[] = {
        {"fastest node, other user", false, {{"127.0.1.5", 20}, {"127.0.1.4", 10}}, 4, true},
        {"fastest node, premium", true, {{"127.0.1.5", 20}}, 5, true},
        {"nobody answers, premium: first received", true, {}, 3, true},
        {"nobody answers, other user: kept as it was", false, {}, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CatalogueFixture fixture;
        fixture.pinger->answersInMs = {{"127.0.1.2", 10}};
        Config::setup_nodes(makeNodes(3), c.vip);
        ASSERT_EQ(Config::current_node->at("id"), 2);
        fs::remove(Settings::VPN_CONFIG_PATH);

        fixture.pinger->answersInMs = c.answers;
        // Holds nodes 3 to 5, so the current node 2 is missing from it in every case.
        Config::refresh_nodes({makeNode(3, "Japan", "127.0.1.3"), makeNode(4, "Japan", "127.0.1.4"),
                               makeNode(5, "Japan", "127.0.1.5")},
                              c.vip);
        EXPECT_EQ(Config::current_node->at("id"), c.expected);
        if (c.written) {
            EXPECT_EQ(hostInFile(), hostOf(static_cast<int>(c.expected)));
            EXPECT_EQ(storedNodeInFile(), json(c.expected));
        } else {
            EXPECT_FALSE(fs::exists(Settings::VPN_CONFIG_PATH));
            // The settings file was not deleted, so it still holds the id that setup wrote.
            EXPECT_EQ(storedNodeInFile(), json(2));
        }
    }
}

TEST(Catalogue, RefreshNodes_WithoutCurrentNodeOnlyRebuilds) {
    CatalogueFixture fixture;
    fixture.pinger->answersInMs = {{"127.0.1.1", 10}};
    // No setup ran before, so there is no current node to replace. Node 1 answers and is
    // recommended, yet the refresh must not choose it.
    Config::refresh_nodes(makeNodes(3), true);
    EXPECT_FALSE(Config::current_node);
    EXPECT_EQ(Config::countries.front(), "Recommended locations");
    EXPECT_EQ(Config::nodes.size(), 4u);
    EXPECT_FALSE(fs::exists(Settings::VPN_CONFIG_PATH));
}

TEST(Catalogue, ChangeNode_OnlyAnotherIdRewrites) {
    CatalogueFixture fixture;
    fixture.pinger->answersInMs = {{"127.0.1.2", 10}};
    Config::setup_nodes(makeNodes(3), true);
    fs::remove(Settings::VPN_CONFIG_PATH);

    // The recommended copy of the current node stands last in the choice list.
    EXPECT_FALSE(Config::changeNode(std::make_shared<const NodeRecord>(*Config::nodes.back())));
    EXPECT_FALSE(fs::exists(Settings::VPN_CONFIG_PATH));
    EXPECT_EQ(storedNodeInFile(), json(2));

    // Index 2 is node 3, a different id, so both files are rewritten and the current node becomes
    // the very record passed in.
    EXPECT_TRUE(Config::changeNode(Config::nodes[2]));
    EXPECT_EQ(Config::current_node, Config::nodes[2]);
    EXPECT_EQ(hostInFile(), hostOf(3));
    EXPECT_EQ(storedNodeInFile(), json(3));
}

}  // namespace
}  // namespace kestrix
