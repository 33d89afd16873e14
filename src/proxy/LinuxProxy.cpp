#include "src/proxy/LinuxProxy.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "src/fileTools/FileTool.h"
#include "src/log/Log.h"
#include "src/platform/CommandRunner.h"

namespace kestrix {
namespace {

using Memory = nlohmann::ordered_json;

// A setting is a list of keys; each is set in this order, so the switch
// (the last key) flips only once the rest is in place. Values are kept in
// the text form that the tool prints and reads back.
struct Key {
    const char* group;
    const char* name;
};

// The core's local address: a setting pointing there is ours even when no
// record says so.
constexpr const char* kLocalHost = "127.0.0.1";
constexpr int kLocalPort = 10802;

std::string keyId(const Key& key) {
    return std::string(key.group) + " " + key.name;
}

// GNOME: values are GVariant texts, as gsettings prints them.
constexpr Key kGnomeKeys[] = {{"org.gnome.system.proxy.socks", "host"},
                              {"org.gnome.system.proxy.socks", "port"},
                              {"org.gnome.system.proxy", "ignore-hosts"},
                              {"org.gnome.system.proxy", "mode"}};
constexpr const char* kGnomeManual = "'manual'";
constexpr const char* kGnomeNone = "'none'";

// KDE: values as kioslaverc holds them; an empty value is an absent key.
constexpr const char* kKdeFile = "kioslaverc";
constexpr Key kKdeKeys[] = {{"Proxy Settings", "socksProxy"},
                            {"Proxy Settings", "NoProxyFor"},
                            {"Proxy Settings", "ProxyType"}};
constexpr const char* kKdeManual = "1";
constexpr const char* kKdeNone = "0";

std::string gvariantString(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "'";
}

std::string withoutLineBreak(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// What GNOME holds now, from one listing of the schema and its children;
// nothing when gsettings or the schema is missing.
std::optional<Memory> readGnome() {
    const CommandResult listing =
        CommandRunner::execute({"gsettings", "list-recursively", "org.gnome.system.proxy"});
    if (listing.exitCode != 0) {
        return std::nullopt;
    }
    Memory found = Memory::object();
    for (const std::string& line : listing.lines()) {
        const std::size_t first = line.find(' ');
        const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        const std::string id = line.substr(0, second);
        for (const Key& key : kGnomeKeys) {
            if (id == keyId(key)) {
                found[id] = line.substr(second + 1);
            }
        }
    }
    for (const Key& key : kGnomeKeys) {
        if (!found.contains(keyId(key))) {
            return std::nullopt;
        }
    }
    return found;
}

Memory gnomeValues(const std::string& host, int port, const std::vector<std::string>& bypass) {
    std::string list = "[";
    for (std::size_t n = 0; n < bypass.size(); ++n) {
        list += (n ? ", " : "") + gvariantString(bypass[n]);
    }
    list += "]";
    Memory values = Memory::object();
    values[keyId(kGnomeKeys[0])] = gvariantString(host);
    values[keyId(kGnomeKeys[1])] = std::to_string(port);
    values[keyId(kGnomeKeys[2])] = list;
    values[keyId(kGnomeKeys[3])] = kGnomeManual;
    return values;
}

// False when gsettings did not take the value.
bool writeGnome(const Key& key, const std::string& value) {
    const int status =
        CommandRunner::execute({"gsettings", "set", key.group, key.name, value}).exitCode;
    if (status != 0) {
        LOG_ERROR("LinuxProxy: gsettings set " + keyId(key) + " " + value + " failed, status " +
                  std::to_string(status));
    }
    return status == 0;
}

// The KDE tools in use: kwriteconfig6 before kwriteconfig5, with the reader
// of the same generation; nothing when neither is installed.
std::optional<std::string> kdeGeneration() {
    auto runner = CommandRunner::instance();
    for (const char* generation : {"6", "5"}) {
        if (runner->isInstalled(std::string("kwriteconfig") + generation)) {
            return std::string(generation);
        }
    }
    return std::nullopt;
}

Memory readKde(const std::string& generation) {
    Memory found = Memory::object();
    for (const Key& key : kKdeKeys) {
        found[keyId(key)] =
            withoutLineBreak(CommandRunner::execute({"kreadconfig" + generation, "--file", kKdeFile,
                                                     "--group", key.group, "--key", key.name})
                                 .output);
    }
    return found;
}

Memory kdeValues(const std::string& host, int port, const std::vector<std::string>& bypass) {
    std::string list;
    for (std::size_t n = 0; n < bypass.size(); ++n) {
        list += (n ? "," : "") + bypass[n];
    }
    Memory values = Memory::object();
    values[keyId(kKdeKeys[0])] = "socks://" + host + " " + std::to_string(port);
    values[keyId(kKdeKeys[1])] = list;
    values[keyId(kKdeKeys[2])] = kKdeManual;
    return values;
}

// False when kwriteconfig did not take the value.
bool writeKde(const std::string& generation, const Key& key, const std::string& value) {
    std::vector<std::string> argv{
        "kwriteconfig" + generation, "--file", kKdeFile, "--group", key.group, "--key", key.name};
    if (value.empty()) {
        argv.push_back("--delete");
    } else {
        argv.push_back(value);
    }
    const int status = CommandRunner::execute(argv).exitCode;
    if (status != 0) {
        LOG_ERROR("LinuxProxy: kwriteconfig" + generation + " " + keyId(key) + " failed, status " +
                  std::to_string(status));
    }
    return status == 0;
}

// Running KDE programs read kioslaverc again on this signal.
void announceKdeChange() {
    if (CommandRunner::instance()->isInstalled("dbus-send")) {
        CommandRunner::execute({"dbus-send", "--type=signal", "/KIO/Scheduler",
                                "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"});
    }
}

// The keys to put back, in order: all of them when the user had a manual
// proxy, otherwise only the switch (the other keys do nothing then). A key
// that already holds the value found is left alone.
template <std::size_t N>
std::vector<std::pair<Key, std::string>> toRestore(const Key (&keys)[N], const Memory& found,
                                                   const Memory& set, const char* manual) {
    const std::string switchId = keyId(keys[N - 1]);
    const bool wasManual = found.value(switchId, "") == manual;
    std::vector<std::pair<Key, std::string>> restore;
    for (const Key& key : keys) {
        const std::string id = keyId(key);
        if ((wasManual || id == switchId) && found.contains(id) &&
            found[id] != set.value(id, Memory())) {
            restore.emplace_back(key, found[id].get<std::string>());
        }
    }
    return restore;
}

// Whether `found` holds the proxy that `values` set, the bypass list (the key
// before the switch) aside.
template <std::size_t N>
bool pointsAt(const Memory& found, const Key (&keys)[N], const Memory& values) {
    for (const auto& [id, value] : values.items()) {
        if (id != keyId(keys[N - 2]) && found.value(id, Memory()) != value) {
            return false;
        }
    }
    return true;
}

// A setting found without a proxy: only the switch, at `none`.
template <std::size_t N>
Memory noProxy(const Key (&keys)[N], const char* none) {
    return Memory{{keyId(keys[N - 1]), none}};
}

bool isTextMap(const Memory& part) {
    return part.is_object() &&
           std::all_of(part.begin(), part.end(), [](const Memory& v) { return v.is_string(); });
}

// {"gnome": {"found": {key: value}, "set": {key: value}},
//  "kde": {"tool": "5" or "6", "found": {...}, "set": {...}}}; each part only
// when that desktop is present. A file that is not of this form is damaged:
// it counts as no record.
Memory loadMemory(const std::filesystem::path& file) {
    try {
        Memory memory = FileTool::loadJson(file.string());
        auto require = [](bool valid, const std::string& what) {
            if (!valid) {
                throw std::runtime_error(what);
            }
        };
        require(memory.is_object(), "not a JSON object");
        for (const char* desktop : {"gnome", "kde"}) {
            if (!memory.contains(desktop)) {
                continue;
            }
            const Memory& part = memory[desktop];
            require(part.is_object(), std::string(desktop) + " is not an object");
            for (const char* values : {"found", "set"}) {
                require(part.contains(values) && isTextMap(part[values]),
                        std::string(desktop) + "." + values + " is not a map of texts");
            }
        }
        if (memory.contains("kde")) {
            const Memory tool = memory["kde"].value("tool", Memory());
            require(tool == "5" || tool == "6", "kde.tool is neither 5 nor 6");
        }
        return memory;
    } catch (const std::exception& e) {
        LOG_ERROR("LinuxProxy ignores " + file.string() + ": " + e.what());
    }
    return Memory::object();
}

// For a close without a record: a setting of ours that is still in place
// (the record was lost or damaged), as a record that switches it off.
Memory oursLeftBehind() {
    Memory memory = Memory::object();
    const auto gnome = readGnome();
    if (gnome && pointsAt(*gnome, kGnomeKeys, gnomeValues(kLocalHost, kLocalPort, {}))) {
        memory["gnome"] = {{"found", noProxy(kGnomeKeys, kGnomeNone)}, {"set", *gnome}};
    }
    if (auto generation = kdeGeneration()) {
        const Memory kde = readKde(*generation);
        if (pointsAt(kde, kKdeKeys, kdeValues(kLocalHost, kLocalPort, {}))) {
            memory["kde"] = {
                {"tool", *generation}, {"found", noProxy(kKdeKeys, kKdeNone)}, {"set", kde}};
        }
    }
    return memory;
}

}  // namespace

LinuxProxy::LinuxProxy(std::filesystem::path memoryFile) : memoryFile_(std::move(memoryFile)) {}

void LinuxProxy::open(const std::string& host, int port, const std::string& white_list) {
    const std::vector<std::string> bypass = ignoreHosts(white_list);
    Memory memory = loadMemory(memoryFile_);
    // Something remembered already means the settings found now may be ours
    // (a crash, or a second open): the remembered ones stay the user's.
    if (memory.empty()) {
        // A proxy of ours found here (127.0.0.1:10802, or the address being
        // opened) is never remembered as the user's: the user's own setting
        // is then unknown, and taken to be no proxy.
        if (auto gnome = readGnome()) {
            const bool ours =
                pointsAt(*gnome, kGnomeKeys, gnomeValues(host, port, bypass)) ||
                pointsAt(*gnome, kGnomeKeys, gnomeValues(kLocalHost, kLocalPort, bypass));
            memory["gnome"] = {{"found", ours ? noProxy(kGnomeKeys, kGnomeNone) : *gnome}};
        }
        if (auto generation = kdeGeneration()) {
            const Memory kde = readKde(*generation);
            const bool ours = pointsAt(kde, kKdeKeys, kdeValues(host, port, bypass)) ||
                              pointsAt(kde, kKdeKeys, kdeValues(kLocalHost, kLocalPort, bypass));
            memory["kde"] = {{"tool", *generation},
                             {"found", ours ? noProxy(kKdeKeys, kKdeNone) : kde}};
        }
        if (memory.empty()) {
            return;
        }
    }
    if (memory.contains("gnome")) {
        memory["gnome"]["set"] = gnomeValues(host, port, bypass);
    }
    if (memory.contains("kde")) {
        memory["kde"]["set"] = kdeValues(host, port, bypass);
    }
    try {
        FileTool::saveJson(memory, memoryFile_.string());
    } catch (const std::exception& e) {
        // Without a record, close could not give the user's setting back.
        LOG_ERROR("LinuxProxy.open error=" + std::string(e.what()));
        return;
    }
    if (memory.contains("gnome")) {
        const Memory& values = memory["gnome"]["set"];
        for (const Key& key : kGnomeKeys) {
            writeGnome(key, values[keyId(key)].get<std::string>());
        }
    }
    if (memory.contains("kde")) {
        const std::string generation = memory["kde"]["tool"].get<std::string>();
        const Memory& values = memory["kde"]["set"];
        for (const Key& key : kKdeKeys) {
            writeKde(generation, key, values[keyId(key)].get<std::string>());
        }
        announceKdeChange();
    }
}

void LinuxProxy::close() {
    Memory memory = loadMemory(memoryFile_);
    if (memory.empty()) {
        memory = oursLeftBehind();
    }
    bool restored = true;
    if (memory.contains("gnome")) {
        const Memory& gnome = memory["gnome"];
        for (const auto& [key, value] :
             toRestore(kGnomeKeys, gnome["found"], gnome["set"], kGnomeManual)) {
            restored = writeGnome(key, value) && restored;
        }
    }
    if (memory.contains("kde")) {
        const Memory& kde = memory["kde"];
        const std::string generation = kde["tool"].get<std::string>();
        const auto restore = toRestore(kKdeKeys, kde["found"], kde["set"], kKdeManual);
        for (const auto& [key, value] : restore) {
            restored = writeKde(generation, key, value) && restored;
        }
        if (!restore.empty()) {
            announceKdeChange();
        }
    }
    if (!restored) {
        // The record stays, so the next close tries again.
        LOG_ERROR("LinuxProxy.close: the desktop proxy setting is not back as it was");
        return;
    }
    try {
        // Also a damaged record: it could give nothing back anyway.
        FileTool::deleteFile(memoryFile_.string());
    } catch (const std::exception& e) {
        LOG_ERROR("LinuxProxy.close error=" + std::string(e.what()));
    }
}

std::vector<std::string> LinuxProxy::ignoreHosts(const std::string& white_list) {
    std::vector<std::string> hosts;
    std::size_t start = 0;
    while (start <= white_list.size()) {
        std::size_t end = white_list.find(';', start);
        if (end == std::string::npos) {
            end = white_list.size();
        }
        std::string entry = white_list.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) {
            continue;
        }
        // "a.b.*": one to three whole octets, then the wildcard.
        std::vector<int> octets;
        bool prefix = entry.size() > 2 && entry.compare(entry.size() - 2, 2, ".*") == 0;
        std::size_t at = 0;
        while (prefix && at < entry.size() - 2) {
            const std::size_t dot = entry.find('.', at);
            const std::string part = entry.substr(at, dot - at);
            prefix = !part.empty() && part.size() <= 3 &&
                     part.find_first_not_of("0123456789") == std::string::npos &&
                     std::stoi(part) <= 255;
            if (prefix) {
                octets.push_back(std::stoi(part));
            }
            at = dot + 1;
        }
        if (prefix && !octets.empty() && octets.size() <= 3) {
            std::string cidr;
            for (std::size_t n = 0; n < 4; ++n) {
                cidr += (n ? "." : "") + std::to_string(n < octets.size() ? octets[n] : 0);
            }
            entry = cidr + "/" + std::to_string(octets.size() * 8);
        }
        hosts.push_back(entry);
    }
    return hosts;
}

}  // namespace kestrix
