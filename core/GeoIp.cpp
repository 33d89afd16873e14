/*
 * Turns a geoip file of either format into ranges of addresses and tells whether an address lies
 * in a category. IPv4 is mapped into the IPv6 space, so one kind of number serves both families.
 * parse() fills the categories through add() and seals each at the end. Look-ups are right only
 * after sealing, because the binary search needs ranges in order and without overlap.
 */
#include "core/GeoIp.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/GeoText.h"
#include "core/ProtoWire.h"

namespace kestrix::core {
namespace {

asio::ip::address_v6::bytes_type widened(const asio::ip::address& address) {
    if (address.is_v4()) {
        return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
    }
    return address.to_v6().to_bytes();
}

GeoIp::Network parseNetwork(std::string_view value) {
    const auto slash = value.find('/');
    if (slash == std::string_view::npos) {
        throw std::runtime_error("expected a network as ADDRESS/PREFIX");
    }
    const std::string addressText(value.substr(0, slash));
    std::error_code error;
    const auto address = asio::ip::make_address(addressText, error);
    if (error) {
        throw std::runtime_error("\"" + addressText + "\" is not an IP address");
    }
    const std::string_view prefixText = value.substr(slash + 1);
    unsigned prefix = 0;
    // from_chars stops at the first character that is no digit: "8x" gives 8 without an error, so
    // the end must be compared as well.
    const auto [end, failed] =
        std::from_chars(prefixText.data(), prefixText.data() + prefixText.size(), prefix);
    const unsigned limit = address.is_v4() ? 32 : 128;
    if (prefixText.empty() || failed != std::errc() ||
        end != prefixText.data() + prefixText.size() || prefix > limit) {
        throw std::runtime_error("the prefix length must be 0 to " + std::to_string(limit));
    }
    return {widened(address), address.is_v4() ? prefix + 96 : prefix};
}

// A CIDR: an address of 4 or 16 bytes (field 1) and a prefix length (2).
GeoIp::Network readCidr(std::string_view message) {
    ProtoWire cidr(message);
    std::string_view ip;
    std::uint64_t prefix = 0;
    // Fields may come in any order and the last of a kind wins, so the checks wait until the loop
    // is over: the limit for the prefix depends on the length of the address. A prefix that is
    // absent counts as 0.
    while (!cidr.done()) {
        std::uint32_t field = 0;
        ProtoWire::Type type{};
        cidr.next(field, type);
        if (field == 1 && type == ProtoWire::Bytes) {
            ip = cidr.bytes();
        } else if (field == 2 && type == ProtoWire::Varint) {
            prefix = cidr.varint();
        } else {
            cidr.skip(type);
        }
    }
    GeoIp::Network network{};
    if (ip.size() == 4) {
        asio::ip::address_v4::bytes_type v4{};
        std::copy(ip.begin(), ip.end(), v4.begin());
        network.bytes = widened(asio::ip::address_v4(v4));
        // Compared while still 64 bits wide; after the cast a huge value could wrap into the valid
        // range.
        if (prefix > 32) {
            throw std::runtime_error("an IPv4 prefix of " + std::to_string(prefix) + " bits");
        }
        network.prefix = static_cast<unsigned>(prefix) + 96;
    } else if (ip.size() == 16) {
        std::copy(ip.begin(), ip.end(), network.bytes.begin());
        if (prefix > 128) {
            throw std::runtime_error("an IPv6 prefix of " + std::to_string(prefix) + " bits");
        }
        network.prefix = static_cast<unsigned>(prefix);
    } else {
        throw std::runtime_error("an address of " + std::to_string(ip.size()) +
                                 " bytes, neither IPv4 nor IPv6");
    }
    return network;
}

}  // namespace

GeoIp GeoIp::parse(const std::string& text) {
    GeoIp geo;
    if (GeoText::isProtobuf(text)) {
        // A GeoIPList: country codes with their CIDRs.
        GeoText::readList(text,
                          [&](const std::string& code, const std::vector<std::string_view>& cidrs) {
                              // A code without networks is no category, as in
                              // the text form.
                              if (cidrs.empty()) {
                                  return;
                              }
                              // A code that is listed twice gathers the networks of both entries.
                              Category& category = geo.categories_[code];
                              for (const std::string_view cidr : cidrs) {
                                  category.add(readCidr(cidr));
                              }
                          });
    } else {
        // Lines of one category come together: the last one is looked up once.
        std::string lastName;
        // Entries of a std::map stay where they are when others are inserted, so this pointer
        // remains valid. Null marks the first line, when lastName names no category yet.
        Category* last = nullptr;
        GeoText::read(text, "kestrix-geoip 1",
                      [&](std::string_view category, std::string_view value) {
                          if (!last || category != lastName) {
                              lastName = category;
                              last = &geo.categories_[lastName];
                          }
                          last->add(parseNetwork(value));
                      });
    }
    for (auto& [name, category] : geo.categories_) {
        category.seal();
    }
    return geo;
}

const GeoIp::Category* GeoIp::category(const std::string& name) const {
    // Only the name asked for is lowered, so this relies on keys stored in lower case.
    const auto it = categories_.find(GeoText::lowered(name));
    return it == categories_.end() ? nullptr : &it->second;
}

bool GeoIp::contains(const Category& category, const asio::ip::address& address) {
    // An IPv4-mapped IPv6 address is its IPv4 address.
    return category.contains(
        address.is_v6() && address.to_v6().is_v4_mapped()
            ? widened(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()))
            : widened(address));
}

GeoIp::Category::Address GeoIp::Category::fromBytes(const Bytes& bytes) {
    Address address;
    for (std::size_t i = 0; i < 8; ++i) {
        // The bytes come most significant first, so comparing high and then low gives the numeric
        // order of the addresses.
        address.high = address.high << 8 | bytes[i];
        address.low = address.low << 8 | bytes[i + 8];
    }
    return address;
}

void GeoIp::Category::add(const Network& network) {
    // The host bits of each half: those past the prefix.
    const auto hostBits = [](unsigned networkBits) {
        // Shifting a 64-bit number by 64 is undefined, hence the separate case.
        return networkBits >= 64 ? std::uint64_t{0} : ~std::uint64_t{0} >> networkBits;
    };
    // For a prefix of 104, the high half has 64 network bits and no host bits; the low half has 40
    // and keeps 24 host bits. For a prefix of 7, the whole low half is host bits.
    const std::uint64_t highHost = hostBits(std::min(network.prefix, 64u));
    const std::uint64_t lowHost = hostBits(network.prefix > 64 ? network.prefix - 64 : 0);
    const Address address = fromBytes(network.bytes);
    ranges_.push_back({{address.high & ~highHost, address.low & ~lowHost},
                       {address.high | highHost, address.low | lowHost}});
}

void GeoIp::Category::seal() {
    const auto byFirst = [](const Range& a, const Range& b) { return a.first < b.first; };
    // The files list networks in order, as a rule.
    if (!std::is_sorted(ranges_.begin(), ranges_.end(), byFirst)) {
        std::sort(ranges_.begin(), ranges_.end(), byFirst);
    }
    // Merged in place: the first `kept` ranges are done.
    std::size_t kept = 0;
    for (const Range& range : ranges_) {
        if (kept > 0 && range.first <= ranges_[kept - 1].last) {
            ranges_[kept - 1].last = std::max(ranges_[kept - 1].last, range.last);
        } else {
            ranges_[kept++] = range;
        }
    }
    ranges_.resize(kept);
    ranges_.shrink_to_fit();
}

bool GeoIp::Category::contains(const Bytes& bytes) const {
    const Address address = fromBytes(bytes);
    // The last range that begins at or before the address.
    auto after = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                                  [](const Address& a, const Range& r) { return a < r.first; });
    // As the ranges do not overlap, no earlier one can hold the address. begin() means that the
    // address lies before them all or that the category is empty.
    return after != ranges_.begin() && address <= std::prev(after)->last;
}

}  // namespace kestrix::core
