#include "src/proxy/MacProxy.h"

#include <algorithm>
#include <optional>

#include "src/log/Log.h"
#include "src/platform/CommandRunner.h"

namespace kestrix {
namespace {

// A proxy that networksetup gives as host, port and state, with the options
// that read, set (and switch on) and switch it. The SOCKS proxy comes first:
// `open` points it at the core before anything else goes off.
struct ProxyKind {
    const char* name;
    const char* get;
    const char* set;
    const char* state;
};
constexpr ProxyKind kKinds[] = {
    {"socks", "-getsocksfirewallproxy", "-setsocksfirewallproxy", "-setsocksfirewallproxystate"},
    {"web", "-getwebproxy", "-setwebproxy", "-setwebproxystate"},
    {"secureweb", "-getsecurewebproxy", "-setsecurewebproxy", "-setsecurewebproxystate"},
};
constexpr const char* kAutoUrl = "autoproxy url";
constexpr const char* kAutoState = "autoproxy state";
constexpr const char* kDiscovery = "autodiscovery";

// Builds the map names, such as "socks host" or "web state". `read`, `ours`, `none`, `pointsAt`
// and `write` find each other's values by them, so a changed name must change for all of them.
std::string key(const ProxyKind& kind, const char* field) {
    return std::string(kind.name) + " " + field;
}

CommandResult networksetup(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "networksetup");
    return CommandRunner::execute(arguments);
}

// The text after "LABEL: " on the output's line that starts so; "" without
// such a line.
std::string field(const CommandResult& result, const std::string& label) {
    for (const std::string& line : result.lines()) {
        // Matching only at the start of the line keeps "Enabled" from picking up the line
        // "Authenticated Proxy Enabled: 0".
        if (line.rfind(label + ": ", 0) == 0) {
            return line.substr(label.size() + 2);
        }
    }
    return "";
}

// networksetup's answer to a reading option. One that failed, or lacks the
// line `label` (the state each reading gives), says nothing of the setting:
// it is no reading of "off".
CommandResult readWith(const std::vector<std::string>& arguments, const std::string& label) {
    const CommandResult result = networksetup(arguments);
    const std::vector<std::string> lines = result.lines();
    const bool labelled = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.rfind(label + ": ", 0) == 0;
    });
    if (result.exitCode != 0 || !labelled) {
        throw ProxyReadError("networksetup " + arguments[0] + " " + arguments[1] +
                             (result.exitCode != 0
                                  ? " failed, status " + std::to_string(result.exitCode)
                                  : " gave no \"" + label + "\" line"));
    }
    return result;
}

// The proxies and the URL answer "Yes", discovery answers "On". Anything else, also the "" that
// `field` gives for a missing line, counts as off.
std::string onOff(const std::string& answer) {
    return answer == "Yes" || answer == "On" ? "on" : "off";
}

// Keeps a name that is absent apart from one whose value is empty: `write` leaves the first alone.
std::optional<std::string> valueOf(const ProxyValues& values, const std::string& name) {
    const auto found = values.find(name);
    return found == values.end() ? std::nullopt : std::optional(found->second);
}

// The network services, each a part.
class ServicesStore final : public ProxyStore {
public:
    std::vector<std::string> parts() override { return MacProxy::get_wifi_name(); }

    ProxyValues read(const std::string& service) override {
        ProxyValues values;
        for (const ProxyKind& kind : kKinds) {
            const CommandResult proxy = readWith({kind.get, service}, "Enabled");
            values[key(kind, "host")] = field(proxy, "Server");
            values[key(kind, "port")] = field(proxy, "Port");
            values[key(kind, "state")] = onOff(field(proxy, "Enabled"));
        }
        const CommandResult automatic = readWith({"-getautoproxyurl", service}, "Enabled");
        const std::string url = field(automatic, "URL");
        values[kAutoUrl] = url == "(null)" ? "" : url;
        values[kAutoState] = onOff(field(automatic, "Enabled"));
        values[kDiscovery] =
            onOff(field(readWith({"-getproxyautodiscovery", service}, "Auto Proxy Discovery"),
                        "Auto Proxy Discovery"));
        return values;
    }

    // What `open` sets; the rest stays as the user has it.
    ProxyValues ours(const std::string&, const std::string& host, int port,
                     const std::string&) override {
        // Starting from `none` switches web, secure web, automatic configuration and discovery
        // off, while their hosts, ports and URL stay unnamed and so untouched.
        ProxyValues values = none("");
        values[key(kKinds[0], "host")] = host;
        values[key(kKinds[0], "port")] = std::to_string(port);
        values[key(kKinds[0], "state")] = "on";
        return values;
    }

    // Only the SOCKS host, port and state decide; whatever the other proxies hold does not matter.
    bool pointsAt(const ProxyValues& values, const ProxyValues& ours) override {
        for (const char* name : {"host", "port", "state"}) {
            if (valueOf(values, key(kKinds[0], name)) != valueOf(ours, key(kKinds[0], name))) {
                return false;
            }
        }
        return true;
    }

    ProxyValues none(const std::string&) override {
        ProxyValues values;
        for (const ProxyKind& kind : kKinds) {
            values[key(kind, "state")] = "off";
        }
        values[kAutoState] = "off";
        values[kDiscovery] = "off";
        return values;
    }

    // The commands for what differs between the two, a value that either
    // does not name being left as it is. Setting a host and port (or a URL)
    // switches that proxy on, so its state follows.
    bool write(const std::string& service, const ProxyValues& target,
               const ProxyValues& current) override {
        // One failed command makes the result false, but the remaining ones still run.
        bool taken = true;
        auto run = [&](std::vector<std::string> arguments) {
            const CommandResult result = networksetup(arguments);
            if (result.exitCode != 0) {
                LOG_ERROR("MacProxy: networksetup " + arguments[0] + " " + service +
                          " failed, status " + std::to_string(result.exitCode));
                taken = false;
            }
        };
        auto differs = [&](const std::string& name) {
            const auto wanted = valueOf(target, name);
            const auto now = valueOf(current, name);
            return wanted && now && wanted != now;
        };
        auto state = [&](const std::string& name, const char* option, bool switchedOn) {
            const auto wanted = valueOf(target, name);
            if (switchedOn ? wanted == "off" : differs(name)) {
                run({option, service, *wanted});
            }
        };
        for (const ProxyKind& kind : kKinds) {
            const std::string host = valueOf(target, key(kind, "host")).value_or("");
            // An empty host is never sent: the stored address then stays and only the state is
            // brought to the target.
            const bool set = !host.empty() && (differs(key(kind, "host")) ||
                                               differs(key(kind, "port")));
            if (set) {
                run({kind.set, service, host, valueOf(target, key(kind, "port")).value_or("0")});
            }
            state(key(kind, "state"), kind.state, set);
        }
        const std::string url = valueOf(target, kAutoUrl).value_or("");
        const bool setUrl = !url.empty() && differs(kAutoUrl);
        if (setUrl) {
            run({"-setautoproxyurl", service, url});
        }
        state(kAutoState, "-setautoproxystate", setUrl);
        // No command before this one switches discovery on, so comparing the two states is enough.
        state(kDiscovery, "-setproxyautodiscovery", false);
        return taken;
    }
};

}  // namespace

MacProxy::MacProxy(std::filesystem::path memoryFile)
    : memory_(std::move(memoryFile), "MacProxy") {}

std::vector<std::string> MacProxy::get_wifi_name() {
    if (!WiFi.empty()) {
        return WiFi;
    }
    const CommandResult listing =
        CommandRunner::execute({"networksetup", "-listallnetworkservices"});
    if (listing.exitCode != 0) {
        // No list is not "no service": the services are unknown.
        throw ProxyReadError("networksetup -listallnetworkservices failed, status " +
                             std::to_string(listing.exitCode));
    }
    for (const std::string& line : listing.lines()) {
        for (const char* prefix : {"Wi-Fi", "USB", "Ethernet"}) {
            if (line.rfind(prefix, 0) == 0) {
                WiFi.push_back(line);
                break;
            }
        }
    }
    return WiFi;
}

void MacProxy::open(const std::string& host, int port, const std::string& white_list) {
    // The store has no fields, so `open` and `close` can each make their own; what must last
    // between them belongs to `memory_`.
    ServicesStore store;
    memory_.open(store, host, port, white_list);
}

void MacProxy::close() {
    ServicesStore store;
    memory_.close(store);
}

}  // namespace kestrix
