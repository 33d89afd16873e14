#pragma once

// Windows: the LAN settings' proxy, through WinINet's per-connection options:
// the flags (a proxy server, an auto-config URL, auto-detect), the proxy
// server, the bypass list and the auto-config URL. `open` remembers the
// user's own in a file and sets ours (the proxy server alone, with the bypass
// list); `close` puts the user's back (ProxyMemory).

#include <filesystem>
#include <string>

#include "src/proxy/Proxy.h"
#include "src/proxy/ProxyMemory.h"

namespace kestrix {

class WinProxy final : public Proxy {
public:
    explicit WinProxy(std::filesystem::path memoryFile);

    void open(const std::string& host, int port, const std::string& white_list) override;
    void close() override;

private:
    ProxyMemory memory_;
};

}  // namespace kestrix
