#include "src/proxy/MacProxy.h"

#include "src/platform/CommandRunner.h"

namespace kestrix {
namespace {

void networksetup(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "networksetup");
    CommandRunner::execute(arguments);
}

// The four steps that follow the SOCKS step, the same when switching on and off.
void switchOffOtherProxies(const std::string& service) {
    networksetup({"-setautoproxystate", service, "off"});
    networksetup({"-setproxyautodiscovery", service, "off"});
    networksetup({"-setwebproxystate", service, "off"});
    networksetup({"-setsecurewebproxystate", service, "off"});
}

}  // namespace

std::vector<std::string> MacProxy::get_wifi_name() {
    if (!WiFi.empty()) {
        return WiFi;
    }
    for (const std::string& line :
         CommandRunner::execute({"networksetup", "-listallnetworkservices"}).lines()) {
        for (const char* prefix : {"Wi-Fi", "USB", "Ethernet"}) {
            if (line.rfind(prefix, 0) == 0) {
                WiFi.push_back(line);
                break;
            }
        }
    }
    return WiFi;
}

void MacProxy::open(const std::string& host, int port, const std::string&) {
    for (const auto& service : get_wifi_name()) {
        networksetup({"-setsocksfirewallproxy", service, host, std::to_string(port)});
        switchOffOtherProxies(service);
    }
}

void MacProxy::close() {
    for (const auto& service : get_wifi_name()) {
        networksetup({"-setsocksfirewallproxystate", service, "off"});
        switchOffOtherProxies(service);
    }
}

}  // namespace kestrix
