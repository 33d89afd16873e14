/*
 * Reads and writes the messages of a SOCKS5 handshake and the headers of its UDP datagrams,
 * without any I/O or state kept between calls. The greeting is parsed and answered first;
 * parseRequest() then needs its input to start after the greeting's consumed bytes. Address fields
 * go through parseAddress() and appendAddress(), so the limits on a host, and the exception for
 * breaking them, apply here too.
 */
#include "core/Socks5.h"

#include "core/SocksAddress.h"

namespace kestrix::core {

Socks5::Greeting Socks5::parseGreeting(std::string_view bytes) {
    Greeting greeting;
    if (bytes.empty()) {
        return greeting;
    }
    if (static_cast<std::uint8_t>(bytes[0]) != kVersion) {
        greeting.state = State::Bad;
        return greeting;
    }
    if (bytes.size() < 2) {
        return greeting;
    }
    const std::size_t methods = static_cast<std::uint8_t>(bytes[1]);
    // For 05 01 00 the method count is 1, so 3 bytes are needed and consumed. A count of 0
    // completes with 2 bytes and offers nothing.
    if (bytes.size() < 2 + methods) {
        return greeting;
    }
    greeting.state = State::Complete;
    greeting.consumed = 2 + methods;
    // Method 0x00 is "no authentication", so a NUL among the method bytes is the offer.
    greeting.offersNoAuthentication = bytes.substr(2, methods).find('\0') != std::string_view::npos;
    return greeting;
}

std::string Socks5::greetingAnswer(bool accepted) {
    return std::string{static_cast<char>(kVersion), static_cast<char>(accepted ? 0x00 : 0xff)};
}

Socks5::Request Socks5::parseRequest(std::string_view bytes) {
    Request request;
    const auto byteAt = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const auto bad = [&](std::uint8_t failure) {
        request.state = State::Bad;
        request.failure = failure;
        return request;
    };
    if (bytes.size() < 3) {
        // A wrong version is refused on the first byte, without waiting for three.
        if (!bytes.empty() && byteAt(0) != kVersion) {
            return bad(kGeneralFailure);
        }
        return request;
    }
    if (byteAt(0) != kVersion || byteAt(2) != 0) {
        return bad(kGeneralFailure);
    }
    // Checked before the address, so an unsupported command is refused without waiting for the
    // rest of the request.
    if (byteAt(1) != kConnect && byteAt(1) != kUdpAssociate) {
        return bad(kCommandNotSupported);
    }
    const auto address = parseAddress(bytes.substr(3));
    switch (address.state) {
        case AddressParse::State::Incomplete:
            return request;
        case AddressParse::State::Bad:
            return bad(address.unknownType ? kAddressNotSupported : kGeneralFailure);
        case AddressParse::State::Complete:
            break;
    }
    // A UDP client may name 0.0.0.0:0 when it does not know its own address.
    request.command = byteAt(1);
    if (request.command == kConnect && address.target.port == 0) {
        return bad(kGeneralFailure);
    }
    request.state = State::Complete;
    request.consumed = 3 + address.consumed;
    request.target = address.target;
    return request;
}

std::string Socks5::reply(std::uint8_t code) {
    return std::string{
        static_cast<char>(kVersion), static_cast<char>(code), 0, 0x01, 0, 0, 0, 0, 0, 0};
}

std::string Socks5::udpReply(const Target& bound) {
    std::string bytes{static_cast<char>(kVersion), static_cast<char>(kSucceeded), 0};
    appendAddress(bytes, bound);
    return bytes;
}

Socks5::UdpHeader Socks5::parseUdpHeader(std::string_view datagram) {
    UdpHeader header;
    if (datagram.size() < 3) {
        return header;
    }
    if (datagram[0] != 0 || datagram[1] != 0) {
        header.state = State::Bad;
        return header;
    }
    const auto address = parseAddress(datagram.substr(3));
    if (address.state == AddressParse::State::Bad || address.target.port == 0) {
        header.state = State::Bad;
        return header;
    }
    if (address.state == AddressParse::State::Incomplete) {
        return header;
    }
    header.state = State::Complete;
    // The fragment number is handed on without being judged, so what to do with a nonzero one is
    // up to the caller.
    header.fragment = static_cast<std::uint8_t>(datagram[2]);
    header.consumed = 3 + address.consumed;
    header.target = address.target;
    return header;
}

std::string Socks5::udpHeader(const Target& target) {
    // Two reserved bytes and fragment number 0, which marks a datagram that stands alone.
    std::string bytes(3, '\0');
    appendAddress(bytes, target);
    return bytes;
}

}  // namespace kestrix::core
