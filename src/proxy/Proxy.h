#pragma once

// A setter of the operating system's proxy setting: one implementation per
// platform, picked by ProxyFactory. Called on the UI thread, or on the
// launcher thread while the UI thread waits for it (see Server).

#include <string>

namespace kestrix {

class Proxy {
public:
    virtual ~Proxy() = default;

    // Sends the system's traffic to the SOCKS proxy at host:port, except for
    // hosts matching white_list (entries separated by ";"). Throws
    // std::runtime_error, saying why, when the setting did not take; a close
    // then puts back what was changed.
    virtual void open(const std::string& host, int port, const std::string& white_list) = 0;

    // Switches the proxy off again. Runs in full whatever the earlier state.
    virtual void close() = 0;
};

}  // namespace kestrix
