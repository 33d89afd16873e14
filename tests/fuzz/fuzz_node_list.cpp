// The node list as the client takes it from a successful answer's "data":
// the catalogue is rebuilt, a node chosen and the core configuration
// written, or nothing changes; any fault is a ConfigWriteError. The first
// byte picks the first list or a refresh, the VIP flag and the stored node.

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "src/config/Config.h"
#include "src/crypt/Aescrypt.h"
#include "src/fileTools/JsonText.h"
#include "src/settings/Settings.h"
#include "tests/support/TempHome.h"

using namespace kestrix;
using Json = nlohmann::ordered_json;

namespace {

// Every address answers, in a time of its own.
class HashPinger final : public Pinger {
public:
    std::vector<PingReply> ping(const std::vector<PingTarget>& targets, std::chrono::milliseconds,
                                int) override {
        std::vector<PingReply> replies;
        for (const auto& target : targets) {
            const auto time = std::hash<std::string>()(target.address) % 500;
            replies.push_back({target.address, std::chrono::milliseconds(time)});
        }
        return replies;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    [[maybe_unused]] static test::SettingsFixture* fixture = [] {
        spdlog::set_level(spdlog::level::off);
        auto* settings = new test::SettingsFixture(platform::OsKind::Linux);
        Settings::deploy.base_api = "http://127.0.0.1:9/v2";
        settings->setup();
        Settings::uuid = "0a1b2c3d4e5f6a7b";
        Settings::VPN_TROJAN_SALT = test::kTestCoreKey;
        createCoreCipher(test::kTestCoreKey);
        return settings;
    }();
    if (size == 0) {
        return 0;
    }
    Json nodes;
    try {
        nodes = jsontext::parse(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    } catch (const std::exception&) {
        return 0;
    }
    const bool refresh = data[0] & 1;
    const bool vip = data[0] & 2;
    Settings::settings = {{"language", 1}};
    if (data[0] & 4) {
        Settings::settings["node"] = data[0] >> 3;
    }
    Config::reset();
    Config::setPinger(std::make_shared<HashPinger>());
    try {
        Config::setup_nodes(nodes, vip);
        // A list with nodes to choose from has a current one once it is taken.
        if (!Config::nodes.empty() && !Config::current_node) {
            std::abort();
        }
        if (refresh) {
            // A refresh of the same list, as the other kind of user.
            Config::refresh_nodes(nodes, !vip);
        }
        for (const NodeRef& node : NodeList(Config::nodes)) {
            Config::changeNode(node);
        }
    } catch (const ConfigWriteError&) {
        // A node without a usable host or port: nothing changed.
    }
    return 0;
}
