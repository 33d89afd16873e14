// The geo data manifest of the download site. Each input is signed with a
// key of the fuzzer's own, so that it reaches the manifest's reader past the
// signature check: a fault is a refusal with a reason, and what is taken
// names both files and a version. The same input under a signature made of
// its own first 64 bytes is never taken.

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "src/config/GeoData.h"

namespace {

using kestrix::geodata::Verdict;

class FuzzKey {
public:
    FuzzKey() {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        if (!context || EVP_PKEY_keygen_init(context) != 1 ||
            EVP_PKEY_keygen(context, &key_) != 1) {
            std::abort();
        }
        EVP_PKEY_CTX_free(context);
        unsigned char raw[32];
        std::size_t length = sizeof raw;
        unsigned char text[45];
        EVP_PKEY_get_raw_public_key(key_, raw, &length);
        EVP_EncodeBlock(text, raw, 32);
        publicKey_.assign(reinterpret_cast<char*>(text), 44);
    }

    std::string sign(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        EVP_MD_CTX_free);
        std::string signature(64, '\0');
        std::size_t length = signature.size();
        if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_) != 1 ||
            EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()),
                           &length, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) != 1) {
            std::abort();
        }
        return signature;
    }

    const std::string& publicKey() const { return publicKey_; }

private:
    EVP_PKEY* key_ = nullptr;
    std::string publicKey_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const FuzzKey key;
    const std::string text(reinterpret_cast<const char*>(data), size);

    const auto check = kestrix::geodata::checkManifest(text, key.sign(text), key.publicKey(), 5);
    if (check.verdict == Verdict::Refused) {
        if (check.reason.empty()) {
            std::abort();
        }
    } else if (check.manifest.files.size() != 2 || check.manifest.version == 0 ||
               (check.verdict == Verdict::Accepted) != (check.manifest.version > 5)) {
        std::abort();
    }

    if (size >= 64 &&
        kestrix::geodata::checkManifest(text.substr(64), text.substr(0, 64), key.publicKey(), 0)
                .verdict != Verdict::Refused) {
        std::abort();
    }
    return 0;
}
