#pragma once

// macOS: the proxies of the Wi-Fi, USB and Ethernet network services,
// through networksetup (run by the command runner). `open` remembers, for
// each service, the web, secure web and SOCKS proxies (host, port, state),
// the automatic proxy configuration (URL, state) and automatic proxy
// discovery in a file, points the SOCKS proxy at the core and switches the
// others off; `close` puts the user's own back (ProxyMemory).

#include <filesystem>
#include <string>
#include <vector>

#include "src/proxy/Proxy.h"
#include "src/proxy/ProxyMemory.h"

namespace kestrix {

class MacProxy final : public Proxy {
public:
    explicit MacProxy(std::filesystem::path memoryFile);

    // The services to configure: listed once, at the first call that finds
    // any; while none matches, every call lists them again. Throws
    // ProxyReadError when networksetup cannot list them.
    static std::vector<std::string> get_wifi_name();

    // white_list is not used: networksetup's bypass list stays the user's.
    void open(const std::string& host, int port, const std::string& white_list) override;
    void close() override;

    // Shared by all instances; starts empty.
    static inline std::vector<std::string> WiFi;

private:
    ProxyMemory memory_;
};

}  // namespace kestrix
