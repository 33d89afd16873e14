#pragma once

// Host names that need no look-up: an address literal (IPv6 with or without
// brackets), and "localhost" and the names below ".localhost", which are
// loopback by definition (127.0.0.1 and ::1) whatever DNS would say.

#include <asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::core {

// Lower case, without a final dot.
std::string normalizedHost(std::string_view host);

bool isLocalhostName(std::string_view normalizedHost);

// The addresses `host` stands for without a look-up, or nothing when it is
// a name to look up.
std::optional<std::vector<asio::ip::address>> addressesWithoutLookup(std::string_view host);

}  // namespace kestrix::core
