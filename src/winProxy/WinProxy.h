#pragma once

// Windows: the LAN settings' proxy, through WinINet's per-connection options.

#include <string>

#include "src/proxy/Proxy.h"

namespace kestrix {

class WinProxy final : public Proxy {
public:
    void open(const std::string& host, int port, const std::string& white_list) override;
    // Switches to a direct connection; the stored bypass list stays as it was.
    void close() override;

    // on: flags PROXY_TYPE_PROXY, server "ip:port", bypass white_list.
    // off: flags PROXY_TYPE_DIRECT and no server; ip, port and white_list
    // are not used. Then announces the change and has it re-read. Results of
    // the WinINet calls are not examined.
    static void set_proxy_settings(const std::string& ip, int port, const std::string& white_list,
                                   bool on = true);
};

}  // namespace kestrix
