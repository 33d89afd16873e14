#pragma once

// Where a proxied connection goes: a host (an IP address literal, IPv6
// without brackets, or a host name) and a port.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrix::core {

struct Target {
    std::string host;
    std::uint16_t port = 0;

    // "host:port", with IPv6 addresses in brackets.
    std::string text() const;

    // Parses "host:port" or "[v6]:port". Without a port, `defaultPort` is
    // used when given; otherwise the text is refused.
    static std::optional<Target> fromAuthority(std::string_view authority,
                                               std::optional<std::uint16_t> defaultPort);
};

bool operator==(const Target& a, const Target& b);

}  // namespace kestrix::core
