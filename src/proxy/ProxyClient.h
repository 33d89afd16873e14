#pragma once

// The system proxy of the process: one setter, created at first use, and the
// bypass list handed to it. Called on the UI thread, or on the launcher thread
// while the UI thread waits for it (see Server); never from two threads at once.

#include <memory>
#include <string>

#include "src/proxy/Proxy.h"

namespace kestrix {

class ProxyClient {
public:
    ProxyClient() = delete;

    // The setter, created by ProxyFactory on the first call; null where the
    // platform has none.
    static Proxy* getProxy();

    static void open(const std::string& host, int port);
    // Never throws: a failure is logged.
    static void close();

    // Forgets the setter, so the next call creates one for the current
    // profile. For tests.
    static void reset();

    // The bypass list: private and loopback addresses, then 15 patterns of
    // popular mainland-China portal, news and video sites. 35 entries, ";"
    // between them, no blanks.
    static const std::string write_list;

    static inline std::unique_ptr<Proxy> proxy;
};

}  // namespace kestrix
