/*
 * Splits an authority string into a host and a port, and joins them again. fromAuthority separates
 * the two first, checks the host's characters and length next, and settles the port last, so a
 * failure at any step gives no Target at all. text() puts back the brackets that parsing takes
 * off.
 */
#include "core/Target.h"

#include <cctype>
#include <charconv>

namespace kestrix::core {
namespace {

std::optional<std::uint16_t> parsePort(std::string_view text) {
    unsigned value = 0;
    // from_chars stops at the first character that is not a digit and still reports success, so
    // the end has to be compared too: "80x" is refused, as are "0", "70000" and the empty text
    // left by "host:".
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0 ||
        value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

bool isHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

}  // namespace

std::string Target::text() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<Target> Target::fromAuthority(std::string_view authority,
                                            std::optional<std::uint16_t> defaultPort) {
    std::string_view host;
    std::string_view rest;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        // For "[::1]:443" the closing bracket is at 4, which gives the host "::1" and the rest
        // ":443".
        host = authority.substr(1, close - 1);
        rest = authority.substr(close + 1);
        for (char c : host) {
            // isxdigit is undefined for a negative char, hence the cast.
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) {
                return std::nullopt;
            }
        }
    } else {
        // Cutting at the first colon refuses an IPv6 address without brackets: "::1" leaves an
        // empty host.
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
        for (char c : host) {
            if (!isHostChar(c)) {
                return std::nullopt;
            }
        }
    }
    if (host.empty() || host.size() > 255) {
        return std::nullopt;
    }
    Target target{std::string(host), 0};
    if (rest.empty()) {
        if (!defaultPort) {
            return std::nullopt;
        }
        target.port = *defaultPort;
    } else {
        if (rest.front() != ':') {
            return std::nullopt;
        }
        const auto port = parsePort(rest.substr(1));
        if (!port) {
            return std::nullopt;
        }
        target.port = *port;
    }
    return target;
}

bool operator==(const Target& a, const Target& b) {
    return a.host == b.host && a.port == b.port;
}

}  // namespace kestrix::core
