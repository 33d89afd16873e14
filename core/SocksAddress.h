#pragma once

// The address form that SOCKS5 and the trojan protocol share: an address
// type byte (1 IPv4, 3 host name with a length byte, 4 IPv6), the address,
// and the port in two bytes, big-endian.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/Target.h"

namespace kestrix::core {

enum class AddressType : std::uint8_t { Ipv4 = 1, HostName = 3, Ipv6 = 4 };

struct AddressParse {
    enum class State { Incomplete, Bad, Complete } state = State::Incomplete;
    std::size_t consumed = 0;  // bytes of the address when Complete
    bool unknownType = false;  // Bad because of the address type byte
    Target target;             // port 0 is returned as it stands
};

// Reads an address from the front of `bytes`, which may hold less than all
// of it (Incomplete) or more. An empty host name, or one holding a NUL, is
// Bad.
AddressParse parseAddress(std::string_view bytes);

// Appends `target` in the shared form: an IP literal as its address type,
// anything else as a host name. Throws std::invalid_argument for an empty
// host or one longer than 255 bytes.
void appendAddress(std::string& bytes, const Target& target);

}  // namespace kestrix::core
