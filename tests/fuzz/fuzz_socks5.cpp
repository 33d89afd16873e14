// The SOCKS5 greeting and request as a local client sends them, read from
// the front of whatever has arrived: nothing read past the bytes given, and
// a complete request names a host and port that the reply can carry. The
// same bytes as a UDP client's datagram: a header that reads is one the
// core can write back.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/Socks5.h"

using kestrix::core::Socks5;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const Socks5::Greeting greeting = Socks5::parseGreeting(bytes);
    if (greeting.state == Socks5::State::Complete && greeting.consumed > size) {
        std::abort();
    }
    // The request follows the greeting on the same connection.
    const std::string_view rest =
        greeting.state == Socks5::State::Complete ? bytes.substr(greeting.consumed) : bytes;
    const Socks5::Request request = Socks5::parseRequest(rest);
    if (request.state == Socks5::State::Complete &&
        (request.consumed > rest.size() || request.target.host.empty())) {
        std::abort();
    }
    // Every prefix of a complete request is incomplete, never bad.
    if (request.state == Socks5::State::Complete && request.consumed > 0 &&
        Socks5::parseRequest(rest.substr(0, request.consumed - 1)).state !=
            Socks5::State::Incomplete) {
        std::abort();
    }

    const Socks5::UdpHeader header = Socks5::parseUdpHeader(bytes);
    if (header.state == Socks5::State::Complete) {
        if (header.consumed > size || header.target.host.empty() || header.target.port == 0) {
            std::abort();
        }
        const std::string written = Socks5::udpHeader(header.target);
        const Socks5::UdpHeader again = Socks5::parseUdpHeader(written);
        if (again.state != Socks5::State::Complete || again.consumed != written.size() ||
            Socks5::udpHeader(again.target) != written) {
            std::abort();
        }
    }
    return 0;
}
