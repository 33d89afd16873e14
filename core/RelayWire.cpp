/*
 * Turns the relay's opening message, frame headers and status codes into their wire form or text
 * and back. encodeOpening() builds the bytes that parseOpening() takes apart, so a change to the
 * field order or to a length in one needs the same change in the other. parseOpening() keeps
 * nothing between calls: after Incomplete, the caller passes the same bytes again with whatever
 * has arrived since. The frame functions touch just the two header bytes and leave the payload to
 * the caller.
 */
#include "core/RelayWire.h"

#include <algorithm>
#include <asio/ip/address.hpp>
#include <stdexcept>

namespace kestrix::relay {

std::string encodeOpening(const Opening& opening) {
    const auto& [password, target] = opening;
    if (password.empty() || password.size() > 255) {
        throw std::invalid_argument("the relay password must hold 1 to 255 bytes");
    }
    if (target.host.empty() || target.host.size() > 255 || target.port == 0) {
        throw std::invalid_argument(
            "the destination must have a host of 1 to 255 bytes and a port");
    }
    std::string bytes(kMagic);
    bytes += static_cast<char>(password.size());
    bytes += password;

    std::error_code error;
    // With the error code overload a host name is an ordinary outcome and not an exception;
    // whatever is no IP literal goes out as a host name.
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
    return bytes;
}

OpeningParse parseOpening(std::string_view bytes) {
    OpeningParse result;
    // Where char is signed, a length byte of 200 would turn negative without this cast and then
    // into a huge size.
    const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const auto bad = [&] {
        result.state = OpeningParse::State::Bad;
        return result;
    };
    // A prefix that already differs from the magic is bad at once, so a
    // peer speaking something else is told early.
    const std::size_t magicSeen = std::min(bytes.size(), kMagic.size());
    if (bytes.substr(0, magicSeen) != kMagic.substr(0, magicSeen)) {
        return bad();
    }
    std::size_t at = kMagic.size();
    // Empty input passes the magic check too, as two empty strings compare equal, and ends here as
    // Incomplete.
    if (bytes.size() < at + 1) {
        return result;
    }
    const std::size_t passwordBytes = byteAt(at++);
    if (passwordBytes == 0) {
        return bad();
    }
    if (bytes.size() < at + passwordBytes + 1) {
        return result;
    }
    result.opening.password = std::string(bytes.substr(at, passwordBytes));
    at += passwordBytes;

    const auto type = byteAt(at++);
    std::size_t addressBytes = 0;
    if (type == static_cast<unsigned char>(AddressType::Ipv4)) {
        addressBytes = 4;
    } else if (type == static_cast<unsigned char>(AddressType::Ipv6)) {
        addressBytes = 16;
    } else if (type == static_cast<unsigned char>(AddressType::HostName)) {
        if (bytes.size() < at + 1) {
            return result;
        }
        addressBytes = byteAt(at++);
        if (addressBytes == 0) {
            return bad();
        }
    } else {
        return bad();
    }
    // The 2 is the port. For the 14-byte opening described at encodeOpening(), at is 8 here and 8
    // + 4 + 2 = 14, so 13 bytes are still Incomplete.
    if (bytes.size() < at + addressBytes + 2) {
        return result;
    }
    auto& target = result.opening.target;
    if (type == static_cast<unsigned char>(AddressType::Ipv4)) {
        asio::ip::address_v4::bytes_type raw;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            raw[i] = byteAt(at + i);
        }
        target.host = asio::ip::address_v4(raw).to_string();
    } else if (type == static_cast<unsigned char>(AddressType::Ipv6)) {
        asio::ip::address_v6::bytes_type raw;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            raw[i] = byteAt(at + i);
        }
        target.host = asio::ip::address_v6(raw).to_string();
    } else {
        target.host = std::string(bytes.substr(at, addressBytes));
        if (target.host.find('\0') != std::string::npos) {
            return bad();
        }
    }
    at += addressBytes;
    target.port = static_cast<std::uint16_t>(byteAt(at) << 8 | byteAt(at + 1));
    at += 2;
    if (target.port == 0) {
        return bad();
    }
    // Set last: the early returns may leave the password or host filled in, so opening and
    // consumed count only when the state is Complete.
    result.state = OpeningParse::State::Complete;
    result.consumed = at;
    return result;
}

// 300 is stored as 01 2C. 65536 would be stored as 00 00, which the other end takes for the end of
// the direction, so the limit must hold before the call.
void writeFrameHeader(unsigned char* header, std::size_t payloadBytes) {
    header[0] = static_cast<unsigned char>(payloadBytes >> 8);
    header[1] = static_cast<unsigned char>(payloadBytes & 0xff);
}

std::size_t readFrameHeader(const unsigned char* header) {
    return static_cast<std::size_t>(header[0]) << 8 | header[1];
}

const char* statusText(Status status) {
    switch (status) {
        case Status::Connected:
            return "connected";
        case Status::DeviceRefused:
            return "the relay does not know this device";
        case Status::BadRequest:
            return "the relay could not read the request";
        case Status::NotAllowed:
            return "the relay does not carry traffic to this destination";
        case Status::HostNotFound:
            return "the relay could not resolve the host";
        case Status::Unreachable:
            return "the relay could not reach the destination";
    }
    // Reached for a value without an enumerator, which a Status made from a received byte can
    // hold.
    return "unknown relay status";
}

}  // namespace kestrix::relay
