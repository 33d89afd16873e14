#include "src/proxy/LinuxProxy.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "src/fileTools/FileTool.h"
#include "src/fileTools/JsonText.h"
#include "src/log/Log.h"
#include "src/platform/CommandRunner.h"
#include "src/proxy/DesktopBypass.h"
#include "src/proxy/GnomeSettings.h"
#include "src/proxy/ProxyMemory.h"

namespace kestrix {
namespace {

using Memory = nlohmann::ordered_json;
using KeyValues = std::vector<std::pair<std::string, std::string>>;


// One desktop's setting. `keys` in the order `open` writes them: the proxies,
// the bypass list, the switch last. `close` goes the other way, the switch
// first, so that a proxy going off goes off before anything else moves.
// `ourMark`: the keys that show a proxy of ours (the switch and the SOCKS
// proxy, which every version of this client has set).
struct Desktop {
    std::vector<std::string> keys;
    std::vector<std::string> ourMark;
    const char* manual;
    const char* none;
    // Whether the keys' defaults come from GNOME's schemas; otherwise a
    // key's default is its absence.
    bool schemaDefaults;

    const std::string& switchKey() const { return keys.back(); }
};

// GNOME: keys as "schema key", values as GVariant texts (GnomeSettings).
// GNOME's resolver takes the FTP proxy for ftp:// and the HTTP one (with the
// user's credentials when use-authentication is on) before SOCKS: the FTP
// host is emptied, so that ftp:// goes to SOCKS, and authentication is off.
const Desktop kGnome{
    {"org.gnome.system.proxy.http host", "org.gnome.system.proxy.http port",
     "org.gnome.system.proxy.http use-authentication", "org.gnome.system.proxy.https host",
     "org.gnome.system.proxy.https port", "org.gnome.system.proxy.ftp host",
     "org.gnome.system.proxy.socks host", "org.gnome.system.proxy.socks port",
     "org.gnome.system.proxy ignore-hosts", "org.gnome.system.proxy mode"},
    {"org.gnome.system.proxy.socks host", "org.gnome.system.proxy.socks port",
     "org.gnome.system.proxy mode"},
    "'manual'",
    "'none'",
    true};

// KDE: "group key" in kioslaverc, values as it holds them; an empty value is
// an absent key.
constexpr const char* kKdeFile = "kioslaverc";
constexpr const char* kKdeGroup = "Proxy Settings";
const Desktop kKde{
    {"Proxy Settings httpProxy", "Proxy Settings httpsProxy", "Proxy Settings socksProxy",
     "Proxy Settings NoProxyFor", "Proxy Settings ProxyType"},
    {"Proxy Settings socksProxy", "Proxy Settings ProxyType"},
    "1",
    "0",
    false};

std::string kdeKeyName(const std::string& id) {
    return id.substr(std::char_traits<char>::length(kKdeGroup) + 1);
}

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

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (std::size_t n = 0; n < parts.size(); ++n) {
        text += (n ? separator : "") + parts[n];
    }
    return text;
}

std::string withoutLineBreak(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

Memory asMemory(const KeyValues& values) {
    Memory memory = Memory::object();
    for (const auto& [key, value] : values) {
        memory[key] = value;
    }
    return memory;
}

// What GNOME holds now; nothing when its schemas are missing.
std::optional<Memory> readGnome() {
    const auto values = GnomeSettings::instance()->read(kGnome.keys);
    return values ? std::optional<Memory>(asMemory(*values)) : std::nullopt;
}

Memory gnomeValues(const std::string& host, int port, const DesktopBypass& bypass) {
    std::string list = "[";
    for (const std::string& entry : bypass.gnome) {
        list += list.size() > 1 ? ", " : "";
        list += gvariantString(entry);
    }
    list += "]";
    const std::string address = gvariantString(host);
    const std::string portText = std::to_string(port);
    return {{"org.gnome.system.proxy.http host", address},
            {"org.gnome.system.proxy.http port", portText},
            {"org.gnome.system.proxy.http use-authentication", "false"},
            {"org.gnome.system.proxy.https host", address},
            {"org.gnome.system.proxy.https port", portText},
            {"org.gnome.system.proxy.ftp host", "''"},
            {"org.gnome.system.proxy.socks host", address},
            {"org.gnome.system.proxy.socks port", portText},
            {"org.gnome.system.proxy ignore-hosts", list},
            {"org.gnome.system.proxy mode", kGnome.manual}};
}

// False when GNOME did not take the values.
bool writeGnome(const KeyValues& values) {
    if (values.empty()) {
        return true;
    }
    const bool taken = GnomeSettings::instance()->write(values);
    if (!taken) {
        LOG_ERROR("LinuxProxy: GNOME did not take the proxy setting");
    }
    return taken;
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

// What KDE holds now. kreadconfig gives a key that is not set as empty and
// exits with 0; any other end says nothing of the setting, so it throws
// ProxyReadError rather than be read as no proxy.
Memory readKde(const std::string& generation) {
    Memory found = Memory::object();
    for (const std::string& id : kKde.keys) {
        const CommandResult read =
            CommandRunner::execute({"kreadconfig" + generation, "--file", kKdeFile, "--group",
                                    kKdeGroup, "--key", kdeKeyName(id)});
        if (read.exitCode != 0) {
            throw ProxyReadError("kreadconfig" + generation + " " + id + " failed, status " +
                                 std::to_string(read.exitCode));
        }
        found[id] = withoutLineBreak(read.output);
    }
    return found;
}

Memory kdeValues(const std::string& host, int port, const DesktopBypass& bypass) {
    const std::string address = host + " " + std::to_string(port);
    return {{"Proxy Settings httpProxy", "http://" + address},
            {"Proxy Settings httpsProxy", "http://" + address},
            {"Proxy Settings socksProxy", "socks://" + address},
            {"Proxy Settings NoProxyFor", joined(bypass.kde, ",")},
            {"Proxy Settings ProxyType", kKde.manual}};
}

// False when kwriteconfig did not take a value. Running KDE programs read
// kioslaverc again on the signal that follows.
bool writeKde(const std::string& generation, const KeyValues& values) {
    bool taken = true;
    for (const auto& [id, value] : values) {
        const std::string tool = "kwriteconfig" + generation;
        const std::string key = kdeKeyName(id);
        const std::string text = value.empty() ? "--delete" : value;
        const int status = CommandRunner::execute(
                               {tool, "--file", kKdeFile, "--group", kKdeGroup, "--key", key, text})
                               .exitCode;
        if (status != 0) {
            LOG_ERROR("LinuxProxy: kwriteconfig" + generation + " " + id + " failed, status " +
                      std::to_string(status));
            taken = false;
        }
    }
    if (!values.empty() && CommandRunner::instance()->isInstalled("dbus-send")) {
        CommandRunner::execute({"dbus-send", "--type=signal", "/KIO/Scheduler",
                                "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"});
    }
    return taken;
}

// The setting taken for "no proxy" when the user's own is unknown: GNOME's
// defaults (its switch at none), KDE's keys absent and its switch at 0.
Memory noProxy(const Desktop& desktop) {
    Memory none = Memory::object();
    if (!desktop.schemaDefaults) {
        for (const std::string& id : desktop.keys) {
            none[id] = "";
        }
    } else if (const auto defaults = GnomeSettings::instance()->defaults(desktop.keys)) {
        none = asMemory(*defaults);
    }
    none[desktop.switchKey()] = desktop.none;
    return none;
}

// Whether `found` holds the proxy that `values` set.
bool pointsAt(const Desktop& desktop, const Memory& found, const Memory& values) {
    return std::all_of(desktop.ourMark.begin(), desktop.ourMark.end(), [&](const std::string& id) {
        return found.value(id, Memory()) == values[id];
    });
}

// The keys to put back, in the reverse order of `open`, the switch first:
// each that the record found and that differs from what was set. Keys the
// record does not name (a record of an earlier client) were not changed and
// stay.
KeyValues toRestore(const Desktop& desktop, const Memory& found, const Memory& set) {
    KeyValues restore;
    for (auto key = desktop.keys.rbegin(); key != desktop.keys.rend(); ++key) {
        const std::string& id = *key;
        if (found.contains(id) && found[id] != set.value(id, Memory())) {
            restore.emplace_back(id, found[id].get<std::string>());
        }
    }
    return restore;
}

KeyValues inOrder(const Desktop& desktop, const Memory& values) {
    KeyValues list;
    for (const std::string& id : desktop.keys) {
        list.emplace_back(id, values[id].get<std::string>());
    }
    return list;
}

// {"gnome": {"found": {key: value}, "set": {key: value}},
//  "kde": {"tool": "5" or "6", "found": {...}, "set": {...}}}; each part only
// when that desktop is present. A file that is not of this form is damaged:
// it counts as no record. Keys that are not the setter's are never written.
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
                require(part.contains(values) && jsontext::isTextMap(part[values]),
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

// A record part of an earlier client names fewer keys than this one changes.
// Those it lacks were never changed by us: they hold the user's values still,
// unless they hold ours.
template <typename Read>
void completeFound(const Desktop& desktop, Memory& part, Read read, const Memory& ours) {
    Memory& found = part["found"];
    const bool lacking = std::any_of(desktop.keys.begin(), desktop.keys.end(),
                                     [&](const std::string& id) { return !found.contains(id); });
    const std::optional<Memory> current = lacking ? read() : std::nullopt;
    if (!current) {
        return;
    }
    const Memory none = noProxy(desktop);
    for (const std::string& id : desktop.keys) {
        if (!found.contains(id) && current->contains(id)) {
            found[id] = (*current)[id] == ours[id] && none.contains(id) ? none[id] : (*current)[id];
        }
    }
}

// For a close without a record: a setting of ours that is still in place
// (the record was lost or damaged), as a record that switches it off.
Memory oursLeftBehind() {
    Memory memory = Memory::object();
    const DesktopBypass none;
    const auto gnome = readGnome();
    if (gnome && pointsAt(kGnome, *gnome, gnomeValues(kCoreLocalHost, kCoreLocalPort, none))) {
        memory["gnome"] = {{"found", noProxy(kGnome)}, {"set", *gnome}};
    }
    if (auto generation = kdeGeneration()) {
        try {
            const Memory kde = readKde(*generation);
            if (pointsAt(kKde, kde, kdeValues(kCoreLocalHost, kCoreLocalPort, none))) {
                memory["kde"] = {{"tool", *generation}, {"found", noProxy(kKde)}, {"set", kde}};
            }
        } catch (const ProxyReadError& e) {
            LOG_ERROR("LinuxProxy.close leaves KDE's setting as it is: " + std::string(e.what()));
        }
    }
    return memory;
}

}  // namespace

LinuxProxy::LinuxProxy(std::filesystem::path memoryFile) : memoryFile_(std::move(memoryFile)) {}

void LinuxProxy::open(const std::string& host, int port, const std::string& white_list) {
    const DesktopBypass bypass = DesktopBypass::from(white_list);
    if (!bypass.leftOut.empty()) {
        LOG_INFO("LinuxProxy: no desktop matches the bypass entries " +
                 joined(bypass.leftOut, " ") + "; they are left out");
    }
    const Memory gnomeOurs = gnomeValues(host, port, bypass);
    const Memory kdeOurs = kdeValues(host, port, bypass);
    const Memory gnomeLocal = gnomeValues(kCoreLocalHost, kCoreLocalPort, bypass);
    const Memory kdeLocal = kdeValues(kCoreLocalHost, kCoreLocalPort, bypass);
    Memory memory = loadMemory(memoryFile_);
    try {
        if (memory.empty()) {
            // A proxy of ours found here (127.0.0.1:10802, or the address being
            // opened) is never remembered as the user's: the user's own setting
            // is then unknown, and taken to be no proxy.
            if (auto gnome = readGnome()) {
                const bool ours =
                    pointsAt(kGnome, *gnome, gnomeOurs) || pointsAt(kGnome, *gnome, gnomeLocal);
                memory["gnome"] = {{"found", ours ? noProxy(kGnome) : *gnome}};
            }
            if (auto generation = kdeGeneration()) {
                const Memory kde = readKde(*generation);
                const bool ours = pointsAt(kKde, kde, kdeOurs) || pointsAt(kKde, kde, kdeLocal);
                memory["kde"] = {{"tool", *generation}, {"found", ours ? noProxy(kKde) : kde}};
            }
            if (memory.empty()) {
                return;
            }
        } else {
            // Something remembered already means the settings found now may be
            // ours (a crash, or a second open): the remembered ones stay the
            // user's.
            if (memory.contains("gnome")) {
                completeFound(kGnome, memory["gnome"], readGnome, gnomeOurs);
            }
            if (memory.contains("kde")) {
                const std::string generation = memory["kde"]["tool"].get<std::string>();
                completeFound(
                    kKde, memory["kde"],
                    [&generation] { return std::optional<Memory>(readKde(generation)); }, kdeOurs);
            }
        }
    } catch (const ProxyReadError& e) {
        // Taken for anything, an unread setting would be put back at close
        // in place of the user's real one.
        LOG_ERROR("LinuxProxy.open error=" + std::string(e.what()));
        throw std::runtime_error("the user's own proxy setting cannot be read: " +
                                 std::string(e.what()));
    }
    if (memory.contains("gnome")) {
        memory["gnome"]["set"] = gnomeOurs;
    }
    if (memory.contains("kde")) {
        memory["kde"]["set"] = kdeOurs;
    }
    try {
        FileTool::saveJson(memory, memoryFile_.string());
    } catch (const std::exception& e) {
        // Without a record, close could not give the user's setting back.
        LOG_ERROR("LinuxProxy.open error=" + std::string(e.what()));
        throw std::runtime_error("the user's own proxy setting cannot be kept: " +
                                 std::string(e.what()));
    }
    bool taken = true;
    if (memory.contains("gnome")) {
        taken = writeGnome(inOrder(kGnome, gnomeOurs)) && taken;
    }
    if (memory.contains("kde")) {
        taken = writeKde(memory["kde"]["tool"].get<std::string>(), inOrder(kKde, kdeOurs)) && taken;
    }
    if (!taken) {
        throw std::runtime_error("the desktop did not take the proxy setting");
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
        restored = writeGnome(toRestore(kGnome, gnome["found"], gnome["set"])) && restored;
    }
    if (memory.contains("kde")) {
        const Memory& kde = memory["kde"];
        restored =
            writeKde(kde["tool"].get<std::string>(), toRestore(kKde, kde["found"], kde["set"])) &&
            restored;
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

}  // namespace kestrix
