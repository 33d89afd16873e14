#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace kestrix {

class Device {
public:
    // The device id: the hardware address as six lower-case hex pairs joined
    // by ":". Without an address, a random 48-bit number with the multicast
    // bit set, so the id differs on each start.
    static std::string get_uuid();

    using Address = std::array<std::uint8_t, 6>;
    static std::string idFrom(const std::optional<Address>& address);
};

}  // namespace kestrix
