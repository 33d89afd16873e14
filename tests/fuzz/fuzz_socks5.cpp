// The SOCKS5 greeting and request as a local client sends them, read from
// the front of whatever has arrived: nothing read past the bytes given, and
// a complete request names a host and port that the reply can carry.

#include <cstdint>
#include <cstdlib>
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
    return 0;
}
