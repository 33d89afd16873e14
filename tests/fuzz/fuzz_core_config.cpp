// The core's configuration file in both forms (JSON with ciphered fields,
// and the whole file as cipher text): any fault is a ConfigError, and a
// configuration read is one the core can start on.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/CoreConfig.h"
#include "src/crypt/Aescrypt.h"

using kestrix::core::ConfigError;
using kestrix::core::CoreConfig;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const kestrix::Aescrypt coreCipher("fedcba9876543210");
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    CoreConfig config;
    try {
        config = CoreConfig::parse(bytes, coreCipher);
    } catch (const ConfigError&) {
        return 0;
    }
    if (config.remoteAddr.empty() || config.remotePort == 0 || config.localPort == 0 ||
        config.password.empty() || config.password.size() > 255) {
        std::abort();
    }
    try {
        config.caBundle();
    } catch (const ConfigError&) {
        // No resource folder named: the core says so and stops.
    }
    return 0;
}
