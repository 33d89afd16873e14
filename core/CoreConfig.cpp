/*
 * Turns the bytes of the configuration file into a checked CoreConfig, or throws ConfigError at
 * the first problem. load() reads the file and puts its path in front of messages; parse() tells
 * the form, deciphers what needs it, and reads fields through small typed helpers. Deciphering has
 * to come before the empty and length checks, because those apply to the plain values. The
 * addresses, ports and password are required, while "ssl", "mux" and "router" may be missing.
 */
#include "core/CoreConfig.h"

#include <asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "core/ReadFile.h"

namespace kestrix::core {
namespace {

using nlohmann::json;

// Replaces the cipher's own error with one naming only the part that failed, given in what.
std::string decrypt(const Aescrypt& cipher, const std::string& text, const std::string& what) {
    try {
        return cipher.aesdecrypt(text);
    } catch (const CipherError&) {
        throw ConfigError("cannot decrypt " + what + " with the core key");
    }
}

// Returns a reference into record, so record must outlive its use.
const json& member(const json& record, const char* name, json::value_t type, const char* expected) {
    const auto it = record.find(name);
    if (it == record.end()) {
        throw ConfigError(std::string("the configuration has no \"") + name + "\"");
    }
    // The JSON library stores signed and unsigned integers as different types. Asking for
    // number_unsigned therefore accepts either, and a value such as -5 passes here and is left to
    // the caller's range check.
    const bool fits =
        type == json::value_t::number_unsigned ? it->is_number_integer() : it->type() == type;
    if (!fits) {
        throw ConfigError(std::string("\"") + name + "\" in the configuration must be " + expected);
    }
    return *it;
}

std::string text(const json& record, const char* name) {
    return member(record, name, json::value_t::string, "a string").get<std::string>();
}

std::uint16_t port(const json& record, const char* name) {
    // Read as 64 bits so that the range is checked before narrowing; cast first, 65537 would turn
    // into port 1.
    const auto value =
        member(record, name, json::value_t::number_unsigned, "a port number").get<std::int64_t>();
    if (value < 1 || value > 65535) {
        throw ConfigError(std::string("\"") + name + "\" in the configuration must be 1 to 65535");
    }
    return static_cast<std::uint16_t>(value);
}

// A missing list is empty, but a wrong type or a single non-string entry is an error, so a routing
// rule is not dropped silently.
std::vector<std::string> texts(const json& router, const char* name) {
    std::vector<std::string> list;
    const auto it = router.find(name);
    if (it == router.end()) {
        return list;
    }
    if (!it->is_array()) {
        throw ConfigError(std::string("\"router\".\"") + name + "\" must be a list of strings");
    }
    for (const auto& entry : *it) {
        if (!entry.is_string()) {
            throw ConfigError(std::string("\"router\".\"") + name + "\" must be a list of strings");
        }
        list.push_back(entry.get<std::string>());
    }
    return list;
}

// A missing member, or one that is not a boolean, counts as false.
bool flag(const json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

RouterConfig readRouter(const json& record) {
    RouterConfig router;
    const auto it = record.find("router");
    // Without a "router" object routing stays off and both paths stay empty, which caBundle()
    // later refuses.
    if (it == record.end()) {
        return router;
    }
    if (!it->is_object()) {
        throw ConfigError("\"router\" in the configuration must be an object");
    }
    const json& r = *it;
    // The paths name the resource folder, which also holds the CA bundle, so
    // they are read even when routing is off.
    if (r.contains("geoip")) {
        // JSON strings are UTF-8, while on Windows a path built from a plain string would be read
        // in the ANSI code page.
        router.geoip = std::filesystem::u8path(text(r, "geoip"));
    }
    if (r.contains("geosite")) {
        router.geosite = std::filesystem::u8path(text(r, "geosite"));
    }
    router.enabled = flag(r, "enabled");
    // When routing is off the lists and the default policy are not looked at, so mistakes in them
    // do not stop the start.
    if (!router.enabled) {
        return router;
    }
    if (router.geoip.empty() || router.geosite.empty()) {
        throw ConfigError("\"router\" needs \"geoip\" and \"geosite\" when it is enabled");
    }
    router.bypass = texts(r, "bypass");
    router.block = texts(r, "block");
    router.proxy = texts(r, "proxy");
    if (r.contains("default_policy")) {
        // When the member is missing, the struct's default, "proxy", stays.
        router.defaultPolicy = text(r, "default_policy");
        if (router.defaultPolicy != "proxy" && router.defaultPolicy != "bypass" &&
            router.defaultPolicy != "block") {
            throw ConfigError("\"router\".\"default_policy\" must be proxy, bypass or block");
        }
    }
    return router;
}

bool isLoopback(const std::string& host) {
    std::error_code error;
    const auto address = asio::ip::make_address(host, error);
    return !error && address.is_loopback();
}

}  // namespace

std::filesystem::path CoreConfig::caBundle() const {
    if (router.geoip.empty()) {
        throw ConfigError("the configuration names no resource folder (\"router\".\"geoip\")");
    }
    // For example, "/opt/res/geoip.dat" gives "/opt/res/cacert.pem". Only the folder matters; the
    // file is not checked here.
    return router.geoip.parent_path() / "cacert.pem";
}

CoreConfig CoreConfig::parse(const std::string& fileBytes, const Aescrypt& coreCipher) {
    CoreConfig config;
    const auto first = fileBytes.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        throw ConfigError("the configuration file is empty");
    }
    config.form = fileBytes[first] == '{' ? Form::Json : Form::Cipher;
    const std::string jsonText = config.form == Form::Json
                                     ? fileBytes
                                     : decrypt(coreCipher, fileBytes, "the configuration file");

    // With exceptions turned off, a syntax error gives a discarded value, which is not an object
    // either, so the one check below catches both cases.
    const json record = json::parse(jsonText, nullptr, false);
    if (!record.is_object()) {
        throw ConfigError(config.form == Form::Json
                              ? "the configuration file is not a JSON object"
                              : "the configuration file does not decrypt to a JSON object with "
                                "the core key");
    }
    config.localAddr = text(record, "local_addr");
    config.localPort = port(record, "local_port");
    config.remoteAddr = text(record, "remote_addr");
    config.remotePort = port(record, "remote_port");
    const json& passwords = member(record, "password", json::value_t::array, "a list of strings");
    // Only the first entry is used; later ones are neither read nor checked.
    if (passwords.empty() || !passwords.front().is_string()) {
        throw ConfigError("\"password\" in the configuration must hold one string");
    }
    config.password = passwords.front().get<std::string>();

    // In the cipher form the whole file was enciphered, so its fields are
    // plain whatever "encryption" says.
    if (config.form == Form::Json && flag(record, "encryption")) {
        config.remoteAddr = decrypt(coreCipher, config.remoteAddr, "\"remote_addr\"");
        config.password = decrypt(coreCipher, config.password, "\"password\"");
    }
    if (config.remoteAddr.empty()) {
        throw ConfigError("\"remote_addr\" in the configuration is empty");
    }
    // Counted in bytes of the plain password, after any deciphering, not in characters.
    if (config.password.empty() || config.password.size() > 255) {
        throw ConfigError("\"password\" in the configuration must hold 1 to 255 bytes");
    }
    // The port serves anyone who can reach it, so it must stay on this machine.
    if (!isLoopback(config.localAddr)) {
        throw ConfigError("\"local_addr\" in the configuration must be a loopback address");
    }
    // Unlike "router", an "ssl" or "mux" of the wrong type is ignored rather than refused, leaving
    // sni empty and mux off.
    if (const auto ssl = record.find("ssl"); ssl != record.end() && ssl->is_object()) {
        const auto sni = ssl->find("sni");
        if (sni != ssl->end() && sni->is_string()) {
            config.sni = sni->get<std::string>();
        }
    }
    if (const auto mux = record.find("mux"); mux != record.end() && mux->is_object()) {
        config.mux = flag(*mux, "enabled");
    }
    config.router = readRouter(record);
    return config;
}

CoreConfig CoreConfig::load(const std::filesystem::path& file, const Aescrypt& coreCipher) {
    std::string bytes;
    try {
        bytes = readWholeFile(file);
    } catch (const std::system_error& error) {
        // Thrown outside the second try block, so the path that this message already holds is not
        // added twice.
        throw ConfigError("cannot read the configuration file " + file.string() + ": " +
                          error.code().message());
    }
    try {
        return parse(bytes, coreCipher);
    } catch (const ConfigError& error) {
        // parse() sees only bytes and cannot name the file, so its message gets the path here.
        throw ConfigError(file.string() + ": " + error.what());
    }
}

}  // namespace kestrix::core
