/*
 * Runs the first stage of start-up: it stores the identity, exempts the service's hosts from any
 * proxy, prepares the core cipher and installs the log handler. The proxy exemption is merged into
 * the user's own list and written back to the process environment.
 */
#include "src/settings/Startup.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <vector>

#include "src/crypt/Aescrypt.h"
#include "src/log/LogHandler.h"
#include "src/platform/Platform.h"
#include "src/settings/Settings.h"

namespace kestrix {

// Keeps existing entries in order, drops empty ones and adds only what is missing:
// "localhost,,a.example" with "b.example" becomes "localhost,a.example,b.example,.b.example".
// Running it again on that result changes nothing.
std::string extendNoProxy(const std::string& existing, const std::string& domain) {
    std::vector<std::string> entries;
    std::stringstream list(existing);
    for (std::string entry; std::getline(list, entry, ',');) {
        if (!entry.empty()) {
            entries.push_back(entry);
        }
    }
    // The bare domain covers the domain and its sub-domains; the dotted form
    // covers them for clients that match suffixes only.
    for (const std::string& wanted : {domain, "." + domain}) {
        if (std::find(entries.begin(), entries.end(), wanted) == entries.end()) {
            entries.push_back(wanted);
        }
    }
    std::string joined;
    for (const auto& entry : entries) {
        joined += (joined.empty() ? "" : ",") + entry;
    }
    return joined;
}

void exemptFromProxy(const std::string& domain) {
    // libcurl reads the lower-case name first, so both carry the same list.
    std::string noProxy = platform::getEnvironment("no_proxy").value_or("");
    // When the two variables differ, both lists are joined, so neither loses entries: "a" and "b"
    // become "a,b" before the domain is added.
    if (auto upper = platform::getEnvironment("NO_PROXY"); upper && *upper != noProxy) {
        noProxy += (noProxy.empty() ? "" : ",") + *upper;
    }
    noProxy = extendNoProxy(noProxy, domain);
    platform::setEnvironment("NO_PROXY", noProxy);
    platform::setEnvironment("no_proxy", noProxy);
}

void earlyInitialisation(const DeploySettings& deploySettings) {
    Settings::initialise(deploySettings);
    exemptFromProxy(deploySettings.service_domain);

    // Uses the core key that initialise() has just stored.
    createCoreCipher(Settings::VPN_TROJAN_SALT);
    Settings::setup_system_config();

    // The home folder comes from the profile built just above; setup() fills the configuration
    // path later, so the same folder is spelled out here. Being static, the handler is created
    // once and lives until the process ends.
    static const auto handler = std::make_unique<LogHandler>(
        Settings::VPN_NAME, (Settings::VPN_HOME_DIR / ("." + Settings::VPN_NAME)).string());
    handler->install();
}

}  // namespace kestrix
