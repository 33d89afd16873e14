#include "core/HostAddress.h"

#include <algorithm>
#include <cctype>

namespace kestrix::core {

std::string normalizedHost(std::string_view host) {
    if (!host.empty() && host.back() == '.') {
        host.remove_suffix(1);
    }
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

bool isLocalhostName(std::string_view host) {
    constexpr std::string_view suffix = ".localhost";
    return host == "localhost" ||
           (host.size() > suffix.size() && host.substr(host.size() - suffix.size()) == suffix);
}

std::optional<std::vector<asio::ip::address>> addressesWithoutLookup(std::string_view host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    std::error_code notAddress;
    const auto address = asio::ip::make_address(std::string(host), notAddress);
    if (!notAddress) {
        return std::vector<asio::ip::address>{address};
    }
    if (isLocalhostName(normalizedHost(host))) {
        return std::vector<asio::ip::address>{asio::ip::make_address_v4("127.0.0.1"),
                                              asio::ip::address_v6::loopback()};
    }
    return std::nullopt;
}

}  // namespace kestrix::core
