/*
 * Translates a Target to and from its type, address and port bytes. parseAddress() finds the
 * address length from the type, makes sure that everything up to the port has arrived, and then
 * converts; appendAddress() picks the type from the host's text. A host name that spells an IP
 * literal is therefore parsed as text but written back as an address.
 */
#include "core/SocksAddress.h"

#include <asio/ip/address.hpp>
#include <stdexcept>

namespace kestrix::core {
namespace {

// The input must hold at least raw.size() bytes, which the size check in parseAddress() ensures
// before either call.
template <typename Bytes>
Bytes copyBytes(std::string_view from) {
    Bytes raw;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        raw[i] = static_cast<unsigned char>(from[i]);
    }
    return raw;
}

}  // namespace

AddressParse parseAddress(std::string_view bytes) {
    AddressParse result;
    if (bytes.empty()) {
        return result;
    }
    const auto type = static_cast<std::uint8_t>(bytes[0]);
    std::size_t at = 1;
    std::size_t addressBytes = 0;
    // AddressType has a fixed underlying type, so any byte may be cast to it; values without an
    // enumerator land in default.
    switch (static_cast<AddressType>(type)) {
        case AddressType::Ipv4:
            addressBytes = 4;
            break;
        case AddressType::Ipv6:
            addressBytes = 16;
            break;
        case AddressType::HostName:
            if (bytes.size() < 2) {
                return result;
            }
            addressBytes = static_cast<std::uint8_t>(bytes[1]);
            at = 2;
            if (addressBytes == 0) {
                result.state = AddressParse::State::Bad;
                return result;
            }
            break;
        default:
            result.state = AddressParse::State::Bad;
            result.unknownType = true;
            return result;
    }
    // Type 3, length 3, "a.b" and the port bytes 00 50 need 2 + 3 + 2 = 7 bytes and give port 80;
    // with 6 the result stays Incomplete.
    if (bytes.size() < at + addressBytes + 2) {
        return result;
    }
    const auto address = bytes.substr(at, addressBytes);
    if (type == static_cast<std::uint8_t>(AddressType::Ipv4)) {
        result.target.host =
            asio::ip::address_v4(copyBytes<asio::ip::address_v4::bytes_type>(address)).to_string();
    } else if (type == static_cast<std::uint8_t>(AddressType::Ipv6)) {
        result.target.host =
            asio::ip::address_v6(copyBytes<asio::ip::address_v6::bytes_type>(address)).to_string();
    } else {
        if (address.find('\0') != std::string_view::npos) {
            result.state = AddressParse::State::Bad;
            return result;
        }
        result.target.host = std::string(address);
    }
    at += addressBytes;
    // Without the unsigned casts a byte from 0x80 up could be sign-extended and spoil the port.
    result.target.port = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) << 8 |
                                                    static_cast<std::uint8_t>(bytes[at + 1]));
    result.state = AddressParse::State::Complete;
    result.consumed = at + 2;
    return result;
}

void appendAddress(std::string& bytes, const Target& target) {
    // Checked before anything is appended, so a throw here leaves bytes unchanged. The upper limit
    // is what the single length byte can hold.
    if (target.host.empty() || target.host.size() > 255) {
        throw std::invalid_argument("a destination host must hold 1 to 255 bytes");
    }
    std::error_code error;
    const auto address = asio::ip::make_address(target.host, error);
    if (!error && address.is_v4()) {
        bytes += static_cast<char>(AddressType::Ipv4);
        for (unsigned char b : address.to_v4().to_bytes()) {
            bytes += static_cast<char>(b);
        }
    } else if (!error && address.is_v6()) {
        bytes += static_cast<char>(AddressType::Ipv6);
        for (unsigned char b : address.to_v6().to_bytes()) {
            bytes += static_cast<char>(b);
        }
    } else {
        bytes += static_cast<char>(AddressType::HostName);
        bytes += static_cast<char>(target.host.size());
        bytes += target.host;
    }
    bytes += static_cast<char>(target.port >> 8);
    bytes += static_cast<char>(target.port & 0xff);
}

}  // namespace kestrix::core
