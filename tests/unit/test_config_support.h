#pragma once

// Shared by the catalogue and configuration tests: Settings and Config in a
// known state with a scripted pinger, and node records.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/config/Config.h"
#include "src/crypt/Aescrypt.h"
#include "src/settings/Settings.h"
#include "tests/support/TempHome.h"

namespace kestrix::test {

// Answers with the times it is given, in the order of the targets it is
// asked about, and remembers every call.
class ScriptedPinger final : public Pinger {
public:
    struct Call {
        std::vector<PingTarget> targets;
        std::chrono::milliseconds timeout;
        int tries;
    };

    std::map<std::string, int> answersInMs;
    std::vector<Call> calls;

    std::vector<PingReply> ping(const std::vector<PingTarget>& targets,
                                std::chrono::milliseconds timeout, int tries) override {
        calls.push_back({targets, timeout, tries});
        std::vector<PingReply> replies;
        for (const auto& target : targets) {
            const auto answer = answersInMs.find(target.address);
            if (answer != answersInMs.end()) {
                replies.push_back({target.address, std::chrono::milliseconds(answer->second)});
            }
        }
        return replies;
    }
};

inline constexpr const char* kDeviceId = "0a1b2c3d4e5f6a7b";

// Settings for `os` in a temporary home, the core cipher, and an empty
// catalogue that pings through `pinger`.
class CatalogueFixture {
public:
    explicit CatalogueFixture(platform::OsKind os = platform::OsKind::Linux) : settings_(os) {
        settings_.setup();
        Settings::uuid = kDeviceId;
        Settings::VPN_TROJAN_SALT = kTestCoreKey;
        createCoreCipher(kTestCoreKey);
        Config::reset();
        pinger = std::make_shared<ScriptedPinger>();
        Config::setPinger(pinger);
    }
    ~CatalogueFixture() { Config::reset(); }

    std::shared_ptr<ScriptedPinger> pinger;
    const SettingsFixture& settings() const { return settings_; }

private:
    SettingsFixture settings_;
};

// A node as the service sends it; a missing country or ip is left out.
inline nlohmann::ordered_json makeNode(int id, std::optional<std::string> country,
                                       std::optional<std::string> ip,
                                       nlohmann::ordered_json port = 443) {
    nlohmann::ordered_json node = {{"id", id}, {"name", "Node " + std::to_string(id)}};
    if (country) {
        node["country"] = *country;
    }
    if (ip) {
        node["ip"] = *ip;
    }
    node["host"] = "relay-" + std::to_string(id) + ".kestrix.localhost";
    node["port"] = port;
    return node;
}

// `count` nodes with ids 1.., addresses 127.0.1.<id>, countries cycling
// through three names.
inline nlohmann::ordered_json makeNodes(int count) {
    const char* countries[] = {"Japan", "Germany", "Singapore"};
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (int id = 1; id <= count; ++id) {
        list.push_back(makeNode(id, countries[id % 3], "127.0.1." + std::to_string(id)));
    }
    return list;
}

inline std::vector<long long> idsOf(const NodeList& nodes) {
    std::vector<long long> ids;
    for (const auto& node : nodes) {
        ids.push_back(node->at("id").get<long long>());
    }
    return ids;
}

}  // namespace kestrix::test
