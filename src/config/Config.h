#pragma once

// The node catalogue and the core configuration record.
//
// Threads: everything here runs on the UI thread; no worker reads or writes
// it, so there is no lock. setup_nodes and refresh_nodes block that thread
// for the ping (at most about 2 seconds).
//
// ---------------------------------------------------------------------------
// The core configuration file, as the proxy core reads it
// ---------------------------------------------------------------------------
// Path: VPN_CONFIG_PATH of Settings ("config.json" in the hidden folder).
// Replaced atomically (temporary file in the same folder, then rename); 0600
// on Unix. Which form is written follows Settings::profile.configForm.
//
// The record: one JSON object with exactly these members, in this order
//   "run_type": "client"             "encryption": true
//   "secret": CORE_KEY               "local_addr": "127.0.0.1"
//   "local_port": 10802              "remote_addr": HOST (see the forms)
//   "remote_port": PORT, a JSON integer
//   "password": [DEVICE_ID] (one entry; see the forms)
//   "ssl": {"sni": ""}               "mux": {"enabled": true}
//   "router": {"enabled": true,
//              "bypass": ["geoip:cn", "geoip:private", "geosite:cn",
//                         "geosite:geolocation-cn"],
//              "block": ["geosite:category-ads"],
//              "proxy": ["geosite:geolocation-!cn"],
//              "default_policy": "proxy",
//              "geoip": GEOIP_PATH, "geosite": GEO_SITE_PATH}
// (the two paths are those of a downloaded pair instead while one is in use;
// see refreshGeoData)
// CORE_KEY is the deployment setting VPN_TROJAN_SALT (16 characters), HOST
// and PORT the current node's "host" and "port", DEVICE_ID Settings::uuid.
//
// Core-cipher text C(x): AES-128-ECB keyed with CORE_KEY over the UTF-8
// bytes of x, zero bytes appended up to a multiple of 16 (none when the
// length already is one), then Base64 (RFC 2045) with an LF after every 76
// characters and none after the last. Reading it back: drop the line
// breaks, Base64-decode, decrypt, strip trailing zero bytes.
//
// JsonWithCipheredFields (macOS, Linux): the file is the record as one line
// of UTF-8 with ", " between items and ": " after each key, characters
// outside ASCII as themselves, then one LF. "remote_addr" holds C(HOST) and
// the single "password" entry C(DEVICE_ID); a Base64 line break inside them
// stands in the JSON text as the escape \n (a 48-byte HOST gives 64
// characters without one, 49 to 64 bytes give 88 with one after the 76th).
//
// WholeFileCipher (Windows): the file is C(J), its line breaks written as
// CR LF, no line break after the last line. J is the record with plain HOST
// and DEVICE_ID as one line of ASCII: ", " and ": " separators; \" \\ \n \r
// \t \b \f; every other character outside space..tilde as \u with four
// lower-case hex digits (a surrogate pair beyond U+FFFF); "/" unescaped; no
// line break at the end. A Windows path's backslashes are therefore doubled.
//
// The JSON form always starts with "{", which is not a Base64 character, so
// a reader can tell the forms apart by the first byte.
// ---------------------------------------------------------------------------

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "src/config/Pinger.h"

namespace kestrix {

// One node exactly as the service sent it ("id", "name", "country", "ip",
// "host", "port"). Records are shared: one record can stand in several lists
// at once, and current_node points at one of them.
using NodeRecord = nlohmann::ordered_json;
using NodeRef = std::shared_ptr<const NodeRecord>;
using NodeList = std::vector<NodeRef>;

// Group name to nodes; iterates in insertion order.
class CountryMap {
public:
    using Entry = std::pair<std::string, NodeList>;

    // The group's list, appended as a new, empty group when absent.
    NodeList& operator[](const std::string& name);
    // Null when there is no such group.
    const NodeList* find(const std::string& name) const;
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

private:
    std::vector<Entry> entries_;
};

// The core configuration could not be written for a newly chosen node, or
// the node's id could not be stored afterwards. what() is fit to show to the
// user.
//
// configWritten() false: nothing changed. The old file, the stored node id,
//   the record `config` and current_node are all as they were before the
//   operation that chose the node.
// configWritten() true: the file and `config` hold the new node, which is
//   current; only the settings file still names the old node, so the next
//   run starts from that one.
class ConfigWriteError : public std::runtime_error {
public:
    ConfigWriteError(const std::string& message, bool configWritten)
        : std::runtime_error(message), configWritten_(configWritten) {}
    bool configWritten() const { return configWritten_; }

private:
    bool configWritten_;
};

class Config {
public:
    Config() = delete;

    // The local proxy's published details.
    static inline const std::string proxy_type = "SOCKS5";
    static inline const std::string proxy_address = "127.0.0.1";
    static inline const int proxy_port = 10802;

    // The catalogue, rebuilt by setup_nodes and refresh_nodes.
    static inline std::vector<std::string> countries;  // menu order
    static inline CountryMap countries_dict;
    static inline NodeList recommend;  // up to 5, fastest first
    static inline NodeList nodes;      // the choice list
    static inline NodeRef current_node;

    // The core configuration record; see the top of this file.
    static nlohmann::ordered_json config;

    // `nodes`: the "data" array of a successful node-list answer (anything
    // else counts as an empty list, and elements that are not objects are
    // left out). An empty list changes nothing. Otherwise rebuilds the
    // catalogue (group "Recommended location"), chooses the current node and
    // writes the configuration. Throws ConfigWriteError.
    static void setup_nodes(const nlohmann::ordered_json& nodes, bool is_vip);
    // As setup_nodes (group "Recommended locations"), but keeps the current
    // node, the very record, while the received list still holds its id.
    // Throws ConfigWriteError.
    static void refresh_nodes(const nlohmann::ordered_json& nodes, bool is_vip);
    // Makes `node` (from the choice list) current and writes the
    // configuration; false when it already was current. Throws
    // ConfigWriteError.
    static bool changeNode(const NodeRef& node);

    static CountryMap group_by_country(const NodeList& nodes);
    // Pings every distinct "ip" (a later node with the same address replaces
    // the earlier one) and returns the nodes of the 5 fastest, fastest first.
    static NodeList recommend_nodes(const NodeList& nodes);

    // Writes the file for current_node, then stores its id with
    // Settings::setNode. Throws ConfigWriteError; see there for the state it
    // leaves. `config` changes only when the file was written.
    static void updateConfig();

    // The geo data pair the file names; empty: Settings' shipped pair.
    static inline std::filesystem::path geoip_path;
    static inline std::filesystem::path geosite_path;
    // Called before each start of the core: chooses the pair anew
    // (geodata::choosePair over the hidden folder's downloads, which logs
    // the choice) and, with a current node, rewrites the file when it names
    // another pair. Never throws: a failure leaves the file as it was.
    static void refreshGeoData();

    // The pinger for recommend_nodes; null puts back the SystemPinger.
    static void setPinger(std::shared_ptr<Pinger> pinger);
    // Puts every field back to its value at start.
    static void reset();

private:
    static nlohmann::ordered_json initialRecord();
    static void build(const NodeList& received, const std::string& groupName, bool is_vip);
    static void makeCurrent(const NodeRef& node);
};

}  // namespace kestrix
