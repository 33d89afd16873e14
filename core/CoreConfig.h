#pragma once

// The core's configuration file, read once at start. Two forms hold the same
// record:
//  - JSON whose "remote_addr" and single "password" entry are core-cipher
//    text (when "encryption" is true), written on macOS and Linux;
//  - the whole JSON text as core-cipher text, Base64 lines joined by CR LF,
//    written on Windows; its fields are plain.
// The form is told by the first byte that is not white space: "{" is the
// JSON form, anything else the cipher form.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/crypt/Aescrypt.h"

namespace kestrix::core {

// What is wrong with the configuration, in one line naming the field or file;
// never a secret value.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RouterConfig {
    bool enabled = false;
    std::vector<std::string> bypass;  // "geoip:NAME" or "geosite:NAME"
    std::vector<std::string> block;
    std::vector<std::string> proxy;
    std::string defaultPolicy = "proxy";  // "proxy", "bypass" or "block"
    std::filesystem::path geoip;
    std::filesystem::path geosite;
};

struct CoreConfig {
    enum class Form { Json, Cipher };

    Form form = Form::Json;
    std::string localAddr;
    std::uint16_t localPort = 0;
    std::string remoteAddr;
    std::uint16_t remotePort = 0;
    std::string password;  // the device id
    std::string sni;       // empty: the relay's host name
    bool mux = false;
    RouterConfig router;

    // The CA bundle that the relay's certificate must chain to: "cacert.pem"
    // in the folder of the geoip file, which is the resource folder.
    std::filesystem::path caBundle() const;

    // Throws ConfigError.
    static CoreConfig parse(const std::string& fileBytes, const Aescrypt& coreCipher);
    static CoreConfig load(const std::filesystem::path& file, const Aescrypt& coreCipher);
};

}  // namespace kestrix::core
