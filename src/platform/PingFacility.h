#pragma once

// The echo facilities of the operating system, one per method. Each OS has
// its own source file: Pinger_posix.cpp (with TcpPinger_posix.cpp) or
// Pinger_win.cpp. `SystemPinger` (src/config/Pinger.h) chooses among them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::platform {

struct PingTarget {
    std::string address;                // an IPv4 literal; IPv6 too for TcpConnect
    std::optional<std::uint16_t> port;  // only TcpConnect uses it
};

struct PingReply {
    std::string address;
    std::chrono::nanoseconds time;  // send to reply, on the monotonic clock
};

enum class PingMethod {
    IcmpDatagram,  // unprivileged ICMP socket (Linux: allowed by ping_group_range)
    IcmpRaw,       // raw ICMP socket (root or CAP_NET_RAW)
    TcpConnect,    // time to complete a TCP handshake with the target's port
    IcmpWindows    // IcmpSendEcho2
};

std::string_view pingMethodName(PingMethod method);

// The targets with a reply time, in the order of `targets`; `times` holds one
// entry per target.
std::vector<PingReply> answeredTargets(
    const std::vector<PingTarget>& targets,
    const std::vector<std::optional<std::chrono::nanoseconds>>& times);

// The methods this OS offers, best first.
std::vector<PingMethod> pingMethods();

// Sends to every target at once and waits until all have answered or
// `timeout` has passed. The ICMP methods spread the time-out over `tries`
// rounds and repeat the request only to targets still silent.
//
// Returns the targets that answered, in the order of `targets`, or nothing
// when the method's facility cannot be opened here (no permission, not this
// OS). A target that cannot be reached, or whose address the method cannot
// use, is simply absent from the result.
std::optional<std::vector<PingReply>> pingWith(PingMethod method,
                                               const std::vector<PingTarget>& targets,
                                               std::chrono::milliseconds timeout, int tries);

}  // namespace kestrix::platform
