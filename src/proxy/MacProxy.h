#pragma once

// macOS: the SOCKS firewall proxy of the Wi-Fi, USB and Ethernet network
// services, through networksetup (run by the command runner).

#include <string>
#include <vector>

#include "src/proxy/Proxy.h"

namespace kestrix {

class MacProxy final : public Proxy {
public:
    // The services to configure: listed once, at the first call that finds
    // any; while none matches, every call lists them again.
    static std::vector<std::string> get_wifi_name();

    // white_list is not used: networksetup's bypass list stays the user's.
    void open(const std::string& host, int port, const std::string& white_list) override;
    void close() override;

    // Shared by all instances; starts empty.
    static inline std::vector<std::string> WiFi;
};

}  // namespace kestrix
