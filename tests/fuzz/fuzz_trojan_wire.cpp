// The trojan protocol as either end reads it: the request (read by a relay
// from the core) and the UDP datagram (read by both). What the reader
// accepts, the writer can send, and it reads back the same.

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/TrojanWire.h"

using namespace kestrix::trojan;

namespace {

template <typename Encode>
std::string encodedOrAbort(Encode encode) {
    try {
        return encode();
    } catch (const std::invalid_argument&) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const RequestParse request = parseRequest(bytes);
    if (request.state == ParseState::Complete) {
        if (request.consumed > size) {
            std::abort();
        }
        const std::string encoded = encodedOrAbort(
            [&] { return encodeRequest(request.hash, request.command, request.target); });
        const RequestParse again = parseRequest(encoded);
        if (again.state != ParseState::Complete || again.consumed != encoded.size() ||
            again.hash != request.hash || again.command != request.command ||
            encodeRequest(again.hash, again.command, again.target) != encoded) {
            std::abort();
        }
    }

    const DatagramParse datagram = parseDatagram(bytes);
    if (datagram.state == ParseState::Complete) {
        if (datagram.consumed > size || datagram.payload.size() > kMaxDatagramPayload) {
            std::abort();
        }
        const std::string encoded =
            encodedOrAbort([&] { return encodeDatagram(datagram.target, datagram.payload); });
        const DatagramParse again = parseDatagram(encoded);
        if (again.state != ParseState::Complete || again.consumed != encoded.size() ||
            again.payload != datagram.payload ||
            encodeDatagram(again.target, again.payload) != encoded) {
            std::abort();
        }
    }
    return 0;
}
