/*
 * Runs a ping through the first method that can be opened. An empty optional from
 * platform::pingWith moves on to the next method, while an empty reply list is a valid result and
 * ends the search.
 */
#include "src/config/Pinger.h"

#include <string>

#include "src/log/Log.h"

namespace kestrix {

namespace platform {

std::string_view pingMethodName(PingMethod method) {
    switch (method) {
        case PingMethod::IcmpDatagram:
            return "ICMP datagram socket";
        case PingMethod::IcmpRaw:
            return "ICMP raw socket";
        case PingMethod::TcpConnect:
            return "TCP connect time";
        case PingMethod::IcmpWindows:
            return "IcmpSendEcho2";
    }
    return "unknown";
}

// `times` runs parallel to `targets` and needs an entry for each: times[i] belongs to targets[i],
// and an empty one means silence. Targets keep their order.
std::vector<PingReply> answeredTargets(
    const std::vector<PingTarget>& targets,
    const std::vector<std::optional<std::chrono::nanoseconds>>& times) {
    std::vector<PingReply> replies;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (times[i]) {
            replies.push_back({targets[i].address, *times[i]});
        }
    }
    return replies;
}

}  // namespace platform

SystemPinger::SystemPinger() : SystemPinger(platform::pingMethods()) {}

SystemPinger::SystemPinger(std::vector<PingMethod> methods) : methods_(std::move(methods)) {}

std::vector<PingReply> SystemPinger::ping(const std::vector<PingTarget>& targets,
                                          std::chrono::milliseconds timeout, int tries) {
    std::optional<std::vector<PingReply>> replies;
    std::optional<PingMethod> used;
    for (const PingMethod method : methods_) {
        replies = platform::pingWith(method, targets, timeout, tries);
        if (replies) {
            used = method;
            break;
        }
    }
    // logged_ is needed for the first call: if no method opens, `used` and lastMethod_ are both
    // empty and the comparison alone would log nothing.
    if (!logged_ || used != lastMethod_) {
        logged_ = true;
        LOG_INFO(used ? "ping method: " + std::string(platform::pingMethodName(*used))
                      : std::string("ping method: none could be opened; no node counts as "
                                    "answering"));
    }
    lastMethod_ = used;
    return replies ? std::move(*replies) : std::vector<PingReply>{};
}

}  // namespace kestrix
