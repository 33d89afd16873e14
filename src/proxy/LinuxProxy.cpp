#include "src/proxy/LinuxProxy.h"

#include <nlohmann/json.hpp>
#include <optional>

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

std::string keyId(const Key& key) {
    return std::string(key.group) + " " + key.name;
}

// GNOME: values are GVariant texts, as gsettings prints them.
constexpr Key kGnomeKeys[] = {{"org.gnome.system.proxy.socks", "host"},
                              {"org.gnome.system.proxy.socks", "port"},
                              {"org.gnome.system.proxy", "ignore-hosts"},
                              {"org.gnome.system.proxy", "mode"}};
constexpr const char* kGnomeManual = "'manual'";

// KDE: values as kioslaverc holds them; an empty value is an absent key.
constexpr const char* kKdeFile = "kioslaverc";
constexpr Key kKdeKeys[] = {{"Proxy Settings", "socksProxy"},
                            {"Proxy Settings", "NoProxyFor"},
                            {"Proxy Settings", "ProxyType"}};
constexpr const char* kKdeManual = "1";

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

void writeGnome(const Key& key, const std::string& value) {
    CommandRunner::execute({"gsettings", "set", key.group, key.name, value});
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

void writeKde(const std::string& generation, const Key& key, const std::string& value) {
    std::vector<std::string> argv{
        "kwriteconfig" + generation, "--file", kKdeFile, "--group", key.group, "--key", key.name};
    if (value.empty()) {
        argv.push_back("--delete");
    } else {
        argv.push_back(value);
    }
    CommandRunner::execute(argv);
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

Memory loadMemory(const std::filesystem::path& file) {
    try {
        Memory memory = FileTool::loadJson(file.string());
        if (memory.is_object()) {
            return memory;
        }
    } catch (const std::exception& e) {
        LOG_ERROR("LinuxProxy error=" + std::string(e.what()));
    }
    return Memory::object();
}

}  // namespace

LinuxProxy::LinuxProxy(std::filesystem::path memoryFile) : memoryFile_(std::move(memoryFile)) {}

void LinuxProxy::open(const std::string& host, int port, const std::string& white_list) {
    const std::vector<std::string> bypass = ignoreHosts(white_list);
    Memory memory = loadMemory(memoryFile_);
    // Something remembered already means the settings found now may be ours
    // (a crash, or a second open): the remembered ones stay the user's.
    if (memory.empty()) {
        if (auto gnome = readGnome()) {
            memory["gnome"] = {{"found", *gnome}};
        }
        if (auto generation = kdeGeneration()) {
            memory["kde"] = {{"tool", *generation}, {"found", readKde(*generation)}};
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
    const Memory memory = loadMemory(memoryFile_);
    if (memory.empty()) {
        return;
    }
    if (memory.contains("gnome")) {
        const Memory& gnome = memory["gnome"];
        for (const auto& [key, value] : toRestore(kGnomeKeys, gnome.value("found", Memory()),
                                                  gnome.value("set", Memory()), kGnomeManual)) {
            writeGnome(key, value);
        }
    }
    if (memory.contains("kde")) {
        const Memory& kde = memory["kde"];
        const std::string generation = kde.value("tool", "5");
        const auto restore = toRestore(kKdeKeys, kde.value("found", Memory()),
                                       kde.value("set", Memory()), kKdeManual);
        for (const auto& [key, value] : restore) {
            writeKde(generation, key, value);
        }
        if (!restore.empty()) {
            announceKdeChange();
        }
    }
    try {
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
