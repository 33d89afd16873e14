// The core configuration record and its file (format at the top of Config.h).

#include <filesystem>
#include <string>

#include "src/api/GeoUpdate.h"
#include "src/config/Config.h"
#include "src/config/GeoData.h"
#include "src/config/NodeFields.h"
#include "src/crypt/Aescrypt.h"
#include "src/fileTools/FileTool.h"
#include "src/fileTools/JsonText.h"
#include "src/log/Log.h"
#include "src/settings/Settings.h"

namespace kestrix {
namespace {

using json = nlohmann::ordered_json;

// Paths go into the file as UTF-8 whatever the OS's narrow encoding is.
std::string utf8(const std::filesystem::path& path) {
    // In C++20 u8string() yields char8_t text, which does not convert to std::string, so the bytes
    // are copied over one by one unchanged.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

json recordFor(const json& base, const NodeRecord& node) {
    json record = base;
    const auto host = node.find("host");
    if (host == node.end() || !host->is_string()) {
        throw std::invalid_argument("the node has no host");
    }
    // Checked before: a port the core cannot use never reaches the file.
    const auto portNumber = nodefields::portValue(node);
    record["secret"] = Settings::VPN_TROJAN_SALT;
    record["remote_addr"] = *host;
    record["remote_port"] = portNumber.value();
    record["password"] = json::array({Settings::uuid});
    record["local_port"] = Config::proxy_port;
    record["router"]["geoip"] =
        utf8(Config::geoip_path.empty() ? Settings::GEOIP_PATH : Config::geoip_path);
    record["router"]["geosite"] =
        utf8(Config::geosite_path.empty() ? Settings::GEO_SITE_PATH : Config::geosite_path);
    return record;
}

}  // namespace

json Config::config = Config::initialRecord();

// Runs during static initialisation, so the values that come from Settings or a node stay blank
// until recordFor fills them. A braced list becomes a JSON object only when every element is a
// pair starting with a string; hence the double braces around "sni".
json Config::initialRecord() {
    return json{
        {"run_type", "client"},
        {"encryption", true},
        {"secret", ""},
        {"local_addr", "127.0.0.1"},
        {"local_port", proxy_port},
        {"remote_addr", ""},
        {"remote_port", 0},
        {"password", json::array()},
        {"ssl", {{"sni", ""}}},
        {"mux", {{"enabled", true}}},
        {"router",
         {{"enabled", true},
          {"bypass", {"geoip:cn", "geoip:private", "geosite:cn", "geosite:geolocation-cn"}},
          {"block", {"geosite:category-ads"}},
          {"proxy", {"geosite:geolocation-!cn"}},
          {"default_policy", "proxy"},
          {"geoip", ""},
          {"geosite", ""}}},
    };
}

void Config::updateConfig() {
    if (!current_node) {
        throw ConfigWriteError("no node is chosen", false);
    }
    const NodeRecord& node = *current_node;
    const std::string path = Settings::VPN_CONFIG_PATH.string();
    // Tested ahead of the try block so that the user sees the port itself. dump() keeps the JSON
    // form: the text "70000" is shown with its quotes, a missing port as none.
    if (!nodefields::portValue(node)) {
        const auto port = node.find("port");
        const std::string shown = port == node.end() ? std::string("none") : port->dump();
        LOG_ERROR("Config.updateConfig() error=bad node port " + shown);
        throw ConfigWriteError("This node cannot be used: its port " + shown +
                                   " is not a whole number from 1 to 65535.",
                               false);
    }

    // Built on a copy: `config` keeps describing the file on disk if the
    // write fails.
    json record;
    // Whatever throws from here to the file write, including a core cipher that has not been
    // created, leaves `config` untouched and reports configWritten false.
    try {
        record = recordFor(config, node);
        const Aescrypt& cipher = AES_ECB_TROJAN();
        switch (Settings::profile.configForm) {
            case CoreConfigForm::JsonWithCipheredFields:
                // Enciphered from the plain values just set, so a value is
                // never enciphered twice.
                record["remote_addr"] = cipher.aesencrypt(record["remote_addr"].get<std::string>());
                record["password"] = json::array({cipher.aesencrypt(Settings::uuid)});
                FileTool::saveJson(record, path);
                break;
            case CoreConfigForm::WholeFileCipher:
                // The record still holds the plain host and device id here, because the encryption
                // covers the whole text.
                FileTool::write(cipher.aesencrypt(jsontext::dump(record, jsontext::Chars::Ascii)),
                                path);
                break;
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Config.updateConfig() error=" + std::string(e.what()));
        throw ConfigWriteError(
            "The connection settings could not be saved: " + std::string(e.what()), false);
    }
    // With JsonWithCipheredFields this stores the enciphered host and password. The next call
    // still starts from plain values, since recordFor overwrites both.
    config = std::move(record);

    // A separate try block, because the file and `config` already hold the new node: a failure
    // here must report configWritten true.
    try {
        // A node without an "id" stores JSON null.
        Settings::setNode(node.value("id", json()));
    } catch (const std::exception& e) {
        LOG_ERROR("Config.updateConfig() setNode error=" + std::string(e.what()));
        throw ConfigWriteError("The chosen node could not be remembered: " + std::string(e.what()),
                               true);
    }
}

void Config::refreshGeoData() {
    try {
        const geodata::Pair pair = geodata::choosePair(GeoUpdate::folder(), Settings::VPN_RES_PATH,
                                                       Settings::deploy.geo_key);
        geoip_path = pair.geoip;
        geosite_path = pair.geosite;
        const json& router = config["router"];
        if (current_node && (router.value("geoip", "") != utf8(pair.geoip) ||
                             router.value("geosite", "") != utf8(pair.geosite))) {
            updateConfig();
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Config.refreshGeoData() error=" + std::string(e.what()));
    }
}

}  // namespace kestrix
