#include "core/GeoIp.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "core/GeoText.h"

namespace kestrix::core {
namespace {

asio::ip::address_v6::bytes_type widened(const asio::ip::address& address) {
    if (address.is_v4()) {
        return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
    }
    return address.to_v6().to_bytes();
}

GeoIp::Network parseNetwork(const std::string& value) {
    const auto slash = value.find('/');
    if (slash == std::string::npos) {
        throw std::runtime_error("expected a network as ADDRESS/PREFIX");
    }
    std::error_code error;
    const auto address = asio::ip::make_address(value.substr(0, slash), error);
    if (error) {
        throw std::runtime_error("\"" + value.substr(0, slash) + "\" is not an IP address");
    }
    const std::string prefixText = value.substr(slash + 1);
    unsigned prefix = 0;
    const auto [end, failed] =
        std::from_chars(prefixText.data(), prefixText.data() + prefixText.size(), prefix);
    const unsigned limit = address.is_v4() ? 32 : 128;
    if (prefixText.empty() || failed != std::errc() ||
        end != prefixText.data() + prefixText.size() || prefix > limit) {
        throw std::runtime_error("the prefix length must be 0 to " + std::to_string(limit));
    }
    return {widened(address), address.is_v4() ? prefix + 96 : prefix};
}

}  // namespace

GeoIp GeoIp::parse(const std::string& text) {
    GeoIp geo;
    GeoText::read(text, "kestrix-geoip 1",
                  [&](const std::string& category, const std::string& value) {
                      geo.categories_[category].push_back(parseNetwork(value));
                  });
    return geo;
}

const GeoIp::Category* GeoIp::category(const std::string& name) const {
    const auto it = categories_.find(name);
    return it == categories_.end() ? nullptr : &it->second;
}

bool GeoIp::contains(const Category& category, const asio::ip::address& address) {
    // An IPv4-mapped IPv6 address is its IPv4 address.
    auto bytes = address.is_v6() && address.to_v6().is_v4_mapped()
                     ? widened(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()))
                     : widened(address);
    for (const Network& network : category) {
        const unsigned whole = network.prefix / 8;
        const unsigned rest = network.prefix % 8;
        bool inside = std::equal(bytes.begin(), bytes.begin() + whole, network.bytes.begin());
        if (inside && rest != 0) {
            const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
            inside = (bytes[whole] & mask) == (network.bytes[whole] & mask);
        }
        if (inside) {
            return true;
        }
    }
    return false;
}

}  // namespace kestrix::core
