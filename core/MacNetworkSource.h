#pragma once

// The network watch's source on macOS, over the system calls of
// MacSystemCalls.h: the dynamic store's global IPv4 and IPv6 state (the
// primary interface, its router) and every interface's addresses and link,
// and the system's power messages, of which a wake counts as a change. Its
// sleep messages are answered at once: the core holds nothing that must be
// put away first. Built on every system, so that its tests run everywhere.
//
// Threads: the executor's; the calls' callbacks post to it.

#include <memory>
#include <string>
#include <vector>

#include "core/MacSystemCalls.h"
#include "core/NetworkWatch.h"

namespace kestrix::core {

class MacNetworkSource : public NetworkSource {
public:
    static const std::vector<std::string> kKeys;
    static const std::vector<std::string> kPatterns;

    MacNetworkSource(const asio::any_io_executor& executor, std::unique_ptr<mac::SystemCalls> calls,
                     Notice notice);
    ~MacNetworkSource() override;
    // How many of its two sources are in place; logs the missing.
    int open();

private:
    struct Poster;
    std::shared_ptr<Poster> poster_;
    // Goes first, while the poster is still there for its threads.
    std::unique_ptr<mac::SystemCalls> calls_;
};

}  // namespace kestrix::core
