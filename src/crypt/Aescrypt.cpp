/*
 * Encrypts text to Base64 lines and back with AES-ECB through OpenSSL. The constructor zero-fills
 * the key and picks the AES variant from its length; aesencrypt then fills the text, runs the
 * cipher and encodes, and aesdecrypt goes the other way with checks between the steps. Two
 * process-wide values feed it: the common key, which must be set before a default-constructed
 * Aescrypt, and the core cipher, which createCoreCipher must build before AES_ECB_TROJAN is
 * called.
 */
#include "src/crypt/Aescrypt.h"

#include <openssl/evp.h>

#include <mutex>
#include <optional>

#include "src/crypt/Base64.h"

namespace kestrix {
namespace {

constexpr std::size_t kBlockSize = 16;

std::mutex g_commonKeyMutex;
std::optional<std::string> g_commonKey;

std::unique_ptr<const Aescrypt> g_coreCipher;

// Returns a copy, so the caller holds no reference into the guarded string once the lock is
// released.
std::string commonKey() {
    std::lock_guard lock(g_commonKeyMutex);
    if (!g_commonKey) {
        throw CipherError("the common key has not been installed");
    }
    return *g_commonKey;
}

struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// A strict UTF-8 check: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isUtf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xbf;
        if (lead < 0x80) {
            ++i;
            // Bytes 0x80 to 0xc1 fall through to the rejection below: they are continuation bytes
            // or would start an overlong two-byte form.
            continue;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            // After 0xe0 a second byte below 0xa0 would be overlong; after 0xed one above 0x9f
            // would encode a surrogate.
            if (lead == 0xe0) {
                low = 0xa0;
            } else if (lead == 0xed) {
                high = 0x9f;
            }
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            // 0xf0 0x90 starts at U+10000 and 0xf4 0x8f ends at U+10FFFF, the limits of the
            // four-byte form.
            if (lead == 0xf0) {
                low = 0x90;
            } else if (lead == 0xf4) {
                high = 0x8f;
            }
        } else {
            return false;
        }
        if (text.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            // Only the first continuation byte has the narrowed range.
            const unsigned char min = k == 1 ? low : 0x80;
            const unsigned char max = k == 1 ? high : 0xbf;
            if (next < min || next > max) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

}  // namespace

// The key bytes and the AES variant they select. Each call runs its own
// EVP context, so a const object never carries state from one call to the
// next (ECB has none to carry).
struct Aescrypt::Cipher {
    const EVP_CIPHER* algorithm = nullptr;

    std::string run(const std::string& key, const std::string& input, bool encrypt) const {
        std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> context(EVP_CIPHER_CTX_new());
        if (!context) {
            throw CipherError("cannot create an AES context");
        }
        const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
        if (EVP_CipherInit_ex(context.get(), algorithm, nullptr, keyBytes, nullptr,
                              encrypt ? 1 : 0) != 1) {
            throw CipherError("cannot initialise AES");
        }
        // The zero fill is ours; the peers expect no PKCS#7 block.
        EVP_CIPHER_CTX_set_padding(context.get(), 0);

        // One spare block, since OpenSSL may need room beyond the input length; the resize below
        // cuts the string to the bytes written.
        std::string output(input.size() + kBlockSize, '\0');
        auto* out = reinterpret_cast<unsigned char*>(output.data());
        int written = 0;
        if (EVP_CipherUpdate(context.get(), out, &written,
                             reinterpret_cast<const unsigned char*>(input.data()),
                             static_cast<int>(input.size())) != 1) {
            throw CipherError("AES failed");
        }
        int finalWritten = 0;
        // With padding off this fails if a partial block remains, so input must be a multiple of
        // 16 bytes.
        if (EVP_CipherFinal_ex(context.get(), out + written, &finalWritten) != 1) {
            throw CipherError("AES failed");
        }
        output.resize(static_cast<std::size_t>(written + finalWritten));
        return output;
    }
};

Aescrypt::Aescrypt() : Aescrypt(commonKey()) {}

// add_16 rounds the length first: 5 bytes become 16 and 17 become 32, while 0 stays 0 and 33
// becomes 48, both of which throw.
Aescrypt::Aescrypt(const std::string& salt) : key(add_16(salt)), aes(std::make_unique<Cipher>()) {
    if (key.size() == 16) {
        aes->algorithm = EVP_aes_128_ecb();
    } else if (key.size() == 32) {
        aes->algorithm = EVP_aes_256_ecb();
    } else {
        throw CipherError("an AES key must be 1 to 32 bytes long, not " +
                          std::to_string(salt.size()));
    }
}

Aescrypt::~Aescrypt() = default;

std::string Aescrypt::aesencrypt(const std::string& text) const {
    return base64::encodeMime(aes->run(key, add_16(text), true));
}

std::string Aescrypt::aesdecrypt(const std::string& text) const {
    const std::string bytes = base64::decodeLenient(text);
    if (bytes.size() % kBlockSize != 0) {
        throw CipherError("the cipher text holds " + std::to_string(bytes.size()) +
                          " bytes, not a multiple of 16");
    }
    const std::string plain = aes->run(key, bytes, false);
    // Checked before the zeros are stripped, as zero bytes are themselves valid UTF-8. A wrong key
    // usually shows up here.
    if (!isUtf8(plain)) {
        throw CipherError("the cipher text does not decrypt to UTF-8");
    }
    // Zero bytes are stripped at both ends and kept inside, so text that itself starts or ends
    // with them does not survive a round trip.
    const auto first = plain.find_first_not_of('\0');
    if (first == std::string::npos) {
        return {};
    }
    const auto last = plain.find_last_not_of('\0');
    return plain.substr(first, last - first + 1);
}

std::string Aescrypt::add_16(const std::string& text) {
    std::string filled = text;
    // Rounds up to whole blocks: 5 gives 20 / 16 * 16 = 16, 16 stays 16 and 0 stays 0, so full or
    // empty text gains no block.
    filled.resize((text.size() + kBlockSize - 1) / kBlockSize * kBlockSize, '\0');
    return filled;
}

void Aescrypt::setCommonKey(const std::string& key) {
    // Affects only objects built later; each Aescrypt keeps its own filled copy of the key.
    std::lock_guard lock(g_commonKeyMutex);
    g_commonKey = key;
}

void createCoreCipher(const std::string& coreKey) {
    // A second call destroys the earlier cipher, and references from AES_ECB_TROJAN then dangle.
    // If the constructor throws, the old cipher stays.
    g_coreCipher = std::make_unique<const Aescrypt>(coreKey);
}

const Aescrypt& AES_ECB_TROJAN() {
    if (!g_coreCipher) {
        throw CipherError("the core cipher has not been created");
    }
    return *g_coreCipher;
}

}  // namespace kestrix
