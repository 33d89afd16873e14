// Decryption of cipher text from outside (the service's fields, the core's
// configuration): it either fails with CipherError or gives text that
// encrypts and decrypts back to itself.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/crypt/Aescrypt.h"

namespace {

// The first byte picks the key length, so both AES-128 and AES-256 are read.
const kestrix::Aescrypt& cipherFor(std::uint8_t choice) {
    static const kestrix::Aescrypt aes128("fedcba9876543210");
    static const kestrix::Aescrypt aes256("0123456789abcdef0123456789abcdef");
    return choice % 2 == 0 ? aes128 : aes256;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const kestrix::Aescrypt& cipher = cipherFor(data[0]);
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string plain;
    try {
        plain = cipher.aesdecrypt(text);
    } catch (const kestrix::CipherError&) {
        return 0;
    }
    if (cipher.aesdecrypt(cipher.aesencrypt(plain)) != plain) {
        std::abort();
    }
    return 0;
}
