#include "src/config/Config.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "src/api/ApiResult.h"
#include "src/config/NodeFields.h"
#include "src/log/Log.h"
#include "src/settings/Settings.h"

namespace kestrix {
namespace {

constexpr std::chrono::milliseconds kPingTimeout{2000};
constexpr int kPingTries = 3;
constexpr std::size_t kMaxRecommended = 5;

std::shared_ptr<Pinger>& pingerSlot() {
    static std::shared_ptr<Pinger> pinger;
    return pinger;
}

// Made on first use, so a pinger set beforehand is taken as it is, and an emptied slot gets a new
// SystemPinger at the next ping.
Pinger& pinger() {
    auto& slot = pingerSlot();
    if (!slot) {
        slot = std::make_shared<SystemPinger>();
    }
    return *slot;
}

NodeList toNodeList(const nlohmann::ordered_json& received) {
    NodeList list;
    if (!received.is_array()) {
        return list;
    }
    for (const auto& node : received) {
        if (node.is_object()) {
            list.push_back(std::make_shared<const NodeRecord>(node));
        } else {
            LOG_ERROR("node list: an entry that is not a record was left out: " +
                      maskedForLog(node));
        }
    }
    return list;
}

// A missing or null country gives the group "", and a value that is not text is named by its JSON
// form: 7 becomes "7".
std::string groupName(const NodeRecord& node) {
    const auto country = node.find("country");
    if (country == node.end() || country->is_null()) {
        return "";
    }
    return country->is_string() ? country->get<std::string>() : country->dump();
}

// The stored node id; nothing when the key is missing, 0, or not a number.
std::optional<long long> storedNodeId() {
    const auto& settings = Settings::settings;
    const auto node = settings.find("node");
    if (node == settings.end()) {
        return std::nullopt;
    }
    const auto id = nodefields::integerValue(*node);
    if (!id || *id == 0) {
        return std::nullopt;
    }
    return id;
}

NodeRef firstOf(const NodeList& list) {
    return list.empty() ? nullptr : list.front();
}

}  // namespace

// Adds an unknown name at the end, so groups keep the order in which their names first came up.
NodeList& CountryMap::operator[](const std::string& name) {
    for (auto& entry : entries_) {
        if (entry.first == name) {
            return entry.second;
        }
    }
    return entries_.emplace_back(name, NodeList{}).second;
}

const NodeList* CountryMap::find(const std::string& name) const {
    for (const auto& entry : entries_) {
        if (entry.first == name) {
            return &entry.second;
        }
    }
    return nullptr;
}

CountryMap Config::group_by_country(const NodeList& nodes) {
    CountryMap groups;
    for (const auto& node : nodes) {
        groups[groupName(*node)].push_back(node);
    }
    return groups;
}

NodeList Config::recommend_nodes(const NodeList& nodes) {
    std::vector<std::string> addresses;
    std::unordered_map<std::string, NodeRef> byAddress;
    for (const auto& node : nodes) {
        const auto ip = node->find("ip");
        if (ip == node->end() || !ip->is_string() || ip->get_ref<const std::string&>().empty()) {
            continue;
        }
        const std::string& address = ip->get_ref<const std::string&>();
        if (!byAddress.count(address)) {
            addresses.push_back(address);
        }
        // With a shared address the last node wins but the address keeps its first place: nodes A
        // (ip1), B (ip2), C (ip1) ping ip1 then ip2, and ip1 stands for C.
        byAddress[address] = node;
    }
    if (addresses.empty()) {
        return {};
    }

    std::vector<PingTarget> targets;
    targets.reserve(addresses.size());
    for (const auto& address : addresses) {
        targets.push_back({address, nodefields::portValue(*byAddress[address])});
    }
    auto replies = pinger().ping(targets, kPingTimeout, kPingTries);
    // Stable, so replies with equal times stay in the order the pinger gave them.
    std::stable_sort(replies.begin(), replies.end(),
                     [](const PingReply& a, const PingReply& b) { return a.time < b.time; });

    NodeList fastest;
    for (const auto& reply : replies) {
        if (fastest.size() == kMaxRecommended) {
            break;
        }
        const auto noted = byAddress.find(reply.address);
        if (noted != byAddress.end()) {
            fastest.push_back(noted->second);
        }
    }
    return fastest;
}

void Config::build(const NodeList& received, const std::string& recommendedGroup, bool is_vip) {
    countries_dict = group_by_country(received);
    countries.clear();
    for (const auto& [name, members] : countries_dict) {
        countries.push_back(name);
    }
    // Byte order of UTF-8 is code point order.
    std::sort(countries.begin(), countries.end());

    recommend = recommend_nodes(received);
    if (!recommend.empty()) {
        // Inserted after the sort, which would otherwise move this group in among the countries.
        countries.insert(countries.begin(), recommendedGroup);
        countries_dict[recommendedGroup] = recommend;
    }

    // A VIP gets the whole list with the recommended nodes repeated at its end, others the
    // recommended ones alone: 10 received and 5 recommended give 15 or 5.
    nodes = is_vip ? received : NodeList{};
    nodes.insert(nodes.end(), recommend.begin(), recommend.end());
}

void Config::makeCurrent(const NodeRef& node) {
    const NodeRef previous = current_node;
    current_node = node;
    try {
        updateConfig();
    } catch (const ConfigWriteError& e) {
        // When the configuration was written despite the error, the new node stays current; the
        // caller gets the exception in both cases.
        if (!e.configWritten()) {
            // The file still names the previous node, so it stays current.
            current_node = previous;
        }
        throw;
    }
}

void Config::setup_nodes(const nlohmann::ordered_json& received, bool is_vip) {
    const NodeList list = toNodeList(received);
    if (list.empty()) {
        return;
    }
    build(list, "Recommended location", is_vip);

    NodeRef chosen;
    if (const auto stored = storedNodeId()) {
        // Stands if the stored id is not in `nodes`. Without VIP that list holds just the
        // recommended nodes, so a stored 42 with recommended 7 and 3 gives 7, the fastest.
        chosen = firstOf(nodes);
        for (const auto& node : nodes) {
            if (nodefields::integerValue(node->value("id", nlohmann::ordered_json())) == stored) {
                chosen = node;
                break;
            }
        }
    } else {
        chosen = recommend.empty() ? firstOf(nodes) : recommend.front();
    }
    if (!chosen) {
        // Nothing to choose from: the current node is cleared and the configuration is not
        // updated.
        current_node = nullptr;
        return;
    }
    makeCurrent(chosen);
}

void Config::refresh_nodes(const nlohmann::ordered_json& received, bool is_vip) {
    const NodeList list = toNodeList(received);
    if (list.empty()) {
        return;
    }
    build(list, "Recommended locations", is_vip);
    if (!current_node) {
        return;
    }
    // Searches the full received list, not `nodes`, so a current node that is merely no longer
    // recommended is kept.
    for (const auto& node : list) {
        if (nodefields::sameId(*node, *current_node)) {
            return;
        }
    }
    const NodeRef chosen = recommend.empty() ? firstOf(nodes) : recommend.front();
    if (chosen) {
        makeCurrent(chosen);
    }
}

// False means a null node or the id already in use, with nothing changed; a failed configuration
// write comes out as an exception instead.
bool Config::changeNode(const NodeRef& node) {
    if (!node || (current_node && nodefields::sameId(*node, *current_node))) {
        return false;
    }
    makeCurrent(node);
    return true;
}

void Config::setPinger(std::shared_ptr<Pinger> pinger) {
    pingerSlot() = std::move(pinger);
}

void Config::reset() {
    countries.clear();
    countries_dict = {};
    recommend.clear();
    nodes.clear();
    current_node = nullptr;
    config = initialRecord();
    geoip_path.clear();
    geosite_path.clear();
    pingerSlot().reset();
}

}  // namespace kestrix
