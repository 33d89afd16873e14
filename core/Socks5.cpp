#include "core/Socks5.h"

#include <asio/ip/address.hpp>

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
    if (bytes.size() < 2 + methods) {
        return greeting;
    }
    greeting.state = State::Complete;
    greeting.consumed = 2 + methods;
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
    if (bytes.size() < 4) {
        if (!bytes.empty() && byteAt(0) != kVersion) {
            return bad(kGeneralFailure);
        }
        return request;
    }
    if (byteAt(0) != kVersion || byteAt(2) != 0) {
        return bad(kGeneralFailure);
    }
    if (byteAt(1) != 0x01) {
        return bad(kCommandNotSupported);
    }
    std::size_t at = 4;
    std::size_t addressBytes = 0;
    switch (byteAt(3)) {
        case 0x01:
            addressBytes = 4;
            break;
        case 0x04:
            addressBytes = 16;
            break;
        case 0x03:
            if (bytes.size() < 5) {
                return request;
            }
            addressBytes = byteAt(4);
            at = 5;
            if (addressBytes == 0) {
                return bad(kGeneralFailure);
            }
            break;
        default:
            return bad(kAddressNotSupported);
    }
    if (bytes.size() < at + addressBytes + 2) {
        return request;
    }
    if (byteAt(3) == 0x01) {
        asio::ip::address_v4::bytes_type raw;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            raw[i] = byteAt(at + i);
        }
        request.target.host = asio::ip::address_v4(raw).to_string();
    } else if (byteAt(3) == 0x04) {
        asio::ip::address_v6::bytes_type raw;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            raw[i] = byteAt(at + i);
        }
        request.target.host = asio::ip::address_v6(raw).to_string();
    } else {
        request.target.host = std::string(bytes.substr(at, addressBytes));
        if (request.target.host.find('\0') != std::string::npos) {
            return bad(kGeneralFailure);
        }
    }
    at += addressBytes;
    request.target.port = static_cast<std::uint16_t>(byteAt(at) << 8 | byteAt(at + 1));
    if (request.target.port == 0) {
        return bad(kGeneralFailure);
    }
    request.state = State::Complete;
    request.consumed = at + 2;
    return request;
}

std::string Socks5::reply(std::uint8_t code) {
    return std::string{
        static_cast<char>(kVersion), static_cast<char>(code), 0, 0x01, 0, 0, 0, 0, 0, 0};
}

}  // namespace kestrix::core
