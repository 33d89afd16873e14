// MIME Base64 decoding of text from outside: whatever decodes must come back
// the same through the encoder and the decoder again.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/crypt/Aescrypt.h"
#include "src/crypt/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string bytes;
    try {
        bytes = kestrix::base64::decodeLenient(text);
    } catch (const kestrix::InvalidBase64Error&) {
        return 0;
    }
    const std::string encoded = kestrix::base64::encodeMime(bytes);
    if (kestrix::base64::decodeLenient(encoded) != bytes) {
        std::abort();
    }
    return 0;
}
