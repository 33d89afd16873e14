// The relay's framing as either end reads it: the opening (read by the
// relay from the core) and the frame header. A complete opening encodes
// to an opening that reads back the same.

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/RelayWire.h"

using namespace kestrix::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    if (size >= kFrameHeaderBytes) {
        const std::size_t payload = readFrameHeader(data);
        unsigned char header[kFrameHeaderBytes];
        writeFrameHeader(header, payload);
        if (payload > kMaxFramePayload || readFrameHeader(header) != payload) {
            std::abort();
        }
    }

    const OpeningParse parsed = parseOpening(bytes);
    if (parsed.state != OpeningParse::State::Complete) {
        return 0;
    }
    if (parsed.consumed > size) {
        std::abort();
    }
    std::string encoded;
    try {
        encoded = encodeOpening(parsed.opening);
    } catch (const std::invalid_argument&) {
        // What the reader accepts, the writer must be able to send.
        std::abort();
    }
    const OpeningParse again = parseOpening(encoded);
    if (again.state != OpeningParse::State::Complete || again.consumed != encoded.size() ||
        again.opening.password != parsed.opening.password ||
        encodeOpening(again.opening) != encoded) {
        std::abort();
    }
    return 0;
}
