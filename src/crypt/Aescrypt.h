#pragma once

// AES in ECB mode with zero fill; cipher text is MIME Base64 in 76-character
// lines joined by LF. Peers (the service, the phone app, the proxy core)
// decrypt it byte for byte, so the form must not drift.

#include <memory>
#include <stdexcept>
#include <string>

namespace kestrix {

class CipherError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The cipher text is not Base64 under the lenient MIME rule.
class InvalidBase64Error : public CipherError {
public:
    using CipherError::CipherError;
};

class Aescrypt {
public:
    // Keyed with the common key (a deployment setting, see setCommonKey).
    Aescrypt();
    // Keyed with `salt`: 1 to 16 bytes give AES-128, 17 to 32 AES-256; any
    // other length throws CipherError.
    explicit Aescrypt(const std::string& salt);
    ~Aescrypt();
    Aescrypt(const Aescrypt&) = delete;
    Aescrypt& operator=(const Aescrypt&) = delete;

    std::string aesencrypt(const std::string& text) const;
    // Throws InvalidBase64Error, or CipherError for a byte count that is not a
    // multiple of 16 or a result that is not UTF-8.
    std::string aesdecrypt(const std::string& text) const;

    static std::string add_16(const std::string& text);

    // Installed once by the early start-up from the deployment settings.
    static void setCommonKey(const std::string& key);

private:
    const std::string encode_ = "utf-8";
    const std::string model = "ECB";
    std::string key;
    struct Cipher;
    std::unique_ptr<Cipher> aes;
};

// The core cipher, keyed with VPN_TROJAN_SALT, alive for the whole process.
void createCoreCipher(const std::string& coreKey);
const Aescrypt& AES_ECB_TROJAN();

}  // namespace kestrix
