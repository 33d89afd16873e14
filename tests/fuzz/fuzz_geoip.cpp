// The geoip data file, as text or as a GeoIPList: a fault is a
// std::runtime_error naming the line or entry, and every category read can
// be looked up.

#include <asio/ip/address.hpp>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/GeoIp.h"

using kestrix::core::GeoIp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    GeoIp geo;
    try {
        geo = GeoIp::parse(text);
    } catch (const std::runtime_error&) {
        return 0;
    }
    static const asio::ip::address probes[] = {
        asio::ip::make_address("10.1.2.3"), asio::ip::make_address("192.168.0.1"),
        asio::ip::make_address("fc00::1"), asio::ip::make_address("::ffff:8.8.8.8")};
    for (const char* name : {"private", "cn", "test"}) {
        if (const GeoIp::Category* category = geo.category(name)) {
            if (category->size() == 0) {
                std::abort();
            }
            for (const auto& address : probes) {
                GeoIp::contains(*category, address);
            }
        }
    }
    return 0;
}
