/*
 * Formats a six-byte address as hex text, substituting random octets when the platform reports no
 * hardware address.
 */
#include "src/device/Device.h"

#include <cstdio>
#include <random>

#include "src/platform/Platform.h"

namespace kestrix {

std::string Device::get_uuid() { return idFrom(platform::hardwareAddress()); }

std::string Device::idFrom(const std::optional<Address>& address) {
    Address octets{};
    if (address) {
        octets = *address;
    } else {
        std::random_device random;
        for (auto& octet : octets) {
            // random_device yields a wider unsigned value; the mask keeps its low eight bits.
            octet = static_cast<std::uint8_t>(random() & 0xff);
        }
        octets[0] |= 0x01;  // the multicast bit marks a random node id
    }
    std::string id;
    for (std::size_t i = 0; i < octets.size(); ++i) {
        // Two digits plus the terminating NUL fit; 0x0a becomes "0a".
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02x", octets[i]);
        if (i > 0) {
            id += ':';
        }
        id += pair;
    }
    return id;
}

}  // namespace kestrix
