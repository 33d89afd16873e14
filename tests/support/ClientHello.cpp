#include "tests/support/ClientHello.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <stdexcept>

namespace kestrix::test {
namespace {

// Bytes read in order; a read past the end names the part that is short.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    bool empty() const { return bytes_.empty(); }
    std::size_t size() const { return bytes_.size(); }
    std::string_view take(std::size_t size, const char* what) {
        if (size > bytes_.size()) {
            throw std::runtime_error(std::string("the ClientHello is cut short in ") + what);
        }
        const auto part = bytes_.substr(0, size);
        bytes_.remove_prefix(size);
        return part;
    }
    std::size_t number(std::size_t bytes, const char* what) {
        std::size_t value = 0;
        for (const char c : take(bytes, what)) {
            value = value << 8 | static_cast<unsigned char>(c);
        }
        return value;
    }
    // A part with a length of `lengthBytes` in front.
    Reader part(std::size_t lengthBytes, const char* what) {
        return Reader(take(number(lengthBytes, what), what));
    }
    std::vector<std::uint16_t> numbers16(const char* what) {
        std::vector<std::uint16_t> values;
        while (!empty()) {
            values.push_back(static_cast<std::uint16_t>(number(2, what)));
        }
        return values;
    }

private:
    std::string_view bytes_;
};

bool isGrease(std::uint16_t value) {
    return (value & 0x0f0f) == 0x0a0a && (value >> 8) == (value & 0xff);
}

std::vector<std::uint16_t> withoutGrease(const std::vector<std::uint16_t>& values) {
    std::vector<std::uint16_t> kept;
    std::copy_if(values.begin(), values.end(), std::back_inserter(kept),
                 [](std::uint16_t v) { return !isGrease(v); });
    return kept;
}

template <typename T>
std::string joined(const std::vector<T>& values, const char* separator,
                   const std::function<std::string(T)>& text) {
    std::string out;
    for (const T& value : values) {
        out += (out.empty() ? "" : separator) + text(value);
    }
    return out;
}

std::string decimal(unsigned value) {
    return std::to_string(value);
}

std::string hex4(std::uint16_t value) {
    char text[5];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

std::string digest(const EVP_MD* md, const std::string& text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), out, &size, md, nullptr);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", out[i]);
        hex += pair;
    }
    return hex;
}

std::string sha256Prefix(const std::string& text) {
    return digest(EVP_sha256(), text).substr(0, 12);
}

std::string twoDigits(std::size_t count) {
    char text[3];
    std::snprintf(text, sizeof text, "%02zu", std::min<std::size_t>(count, 99));
    return text;
}

std::string versionCode(std::uint16_t version) {
    switch (version) {
        case 0x0304:
            return "13";
        case 0x0303:
            return "12";
        case 0x0302:
            return "11";
        case 0x0301:
            return "10";
        case 0x0300:
            return "s3";
        default:
            return "00";
    }
}

std::string alpnCode(const std::vector<std::string>& alpn) {
    if (alpn.empty() || alpn.front().empty()) {
        return "00";
    }
    const std::string& first = alpn.front();
    const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    if (alnum(first.front()) && alnum(first.back())) {
        return std::string{first.front(), first.back()};
    }
    const std::string hexFirst = hex4(static_cast<unsigned char>(first.front())).substr(2);
    const std::string hexLast = hex4(static_cast<unsigned char>(first.back())).substr(2);
    return std::string{hexFirst.front(), hexLast.back()};
}

void readExtension(ClientHello& hello, std::uint16_t type, Reader data) {
    switch (type) {
        case 0x0000: {  // server_name
            Reader list = data.part(2, "server_name");
            while (!list.empty()) {
                const auto nameType = list.number(1, "server_name");
                const auto size = list.number(2, "server_name");
                const auto name = list.take(size, "server_name");
                if (nameType == 0 && hello.serverName.empty()) {
                    hello.serverName = std::string(name);
                }
            }
            break;
        }
        case 0x000a:  // supported_groups
            hello.groups = data.part(2, "supported_groups").numbers16("supported_groups");
            break;
        case 0x000b: {  // ec_point_formats
            Reader formats = data.part(1, "ec_point_formats");
            while (!formats.empty()) {
                hello.pointFormats.push_back(
                    static_cast<std::uint8_t>(formats.number(1, "ec_point_formats")));
            }
            break;
        }
        case 0x000d:  // signature_algorithms
            hello.signatureAlgorithms =
                data.part(2, "signature_algorithms").numbers16("signature_algorithms");
            break;
        case 0x0010: {  // ALPN
            Reader list = data.part(2, "ALPN");
            while (!list.empty()) {
                const auto size = list.number(1, "ALPN");
                hello.alpn.emplace_back(list.take(size, "ALPN"));
            }
            break;
        }
        case 0x0015:  // padding
            hello.paddingSize = data.size();
            break;
        case 0x002b:  // supported_versions
            hello.supportedVersions =
                data.part(1, "supported_versions").numbers16("supported_versions");
            break;
        case 0x0033: {  // key_share
            Reader shares = data.part(2, "key_share");
            while (!shares.empty()) {
                hello.keyShares.push_back(
                    static_cast<std::uint16_t>(shares.number(2, "key_share")));
                shares.part(2, "key_share");
            }
            break;
        }
        default:
            break;
    }
}

}  // namespace

ClientHello ClientHello::parse(std::string_view record) {
    ClientHello hello;
    Reader whole(record);
    if (whole.number(1, "the record header") != 22) {
        throw std::runtime_error("the first record is not a handshake record");
    }
    whole.number(2, "the record header");
    Reader handshake = whole.part(2, "the record");
    if (!whole.empty()) {
        throw std::runtime_error("bytes follow the first record");
    }
    hello.recordSize = record.size();
    if (handshake.number(1, "the handshake header") != 1) {
        throw std::runtime_error("the first handshake message is not a ClientHello");
    }
    Reader body = handshake.part(3, "the ClientHello");
    hello.version = static_cast<std::uint16_t>(body.number(2, "the version"));
    body.take(32, "the random");
    hello.sessionIdSize = body.part(1, "the session id").size();
    hello.ciphers = body.part(2, "the cipher suites").numbers16("the cipher suites");
    body.part(1, "the compression methods");
    if (body.empty()) {
        return hello;
    }
    Reader extensions = body.part(2, "the extensions");
    while (!extensions.empty()) {
        const auto type = static_cast<std::uint16_t>(extensions.number(2, "an extension"));
        hello.extensions.push_back(type);
        readExtension(hello, type, extensions.part(2, "an extension"));
    }
    return hello;
}

std::string ClientHello::ja3Text() const {
    const std::function<std::string(std::uint16_t)> number16 = [](std::uint16_t v) {
        return decimal(v);
    };
    const std::function<std::string(std::uint8_t)> number8 = [](std::uint8_t v) {
        return decimal(v);
    };
    return decimal(version) + "," + joined(withoutGrease(ciphers), "-", number16) + "," +
           joined(withoutGrease(extensions), "-", number16) + "," +
           joined(withoutGrease(groups), "-", number16) + "," + joined(pointFormats, "-", number8);
}

std::string ClientHello::ja3() const {
    return digest(EVP_md5(), ja3Text());
}

std::string ClientHello::ja4() const {
    const auto versions = withoutGrease(supportedVersions);
    const std::uint16_t highest =
        versions.empty() ? version : *std::max_element(versions.begin(), versions.end());
    const auto suites = withoutGrease(ciphers);
    const auto types = withoutGrease(extensions);
    const bool named = std::find(types.begin(), types.end(), 0x0000) != types.end();
    const std::string a = "t" + versionCode(highest) + (named ? "d" : "i") +
                          twoDigits(suites.size()) + twoDigits(types.size()) + alpnCode(alpn);

    const std::function<std::string(std::uint16_t)> hex = hex4;
    auto sortedSuites = suites;
    std::sort(sortedSuites.begin(), sortedSuites.end());
    const std::string b =
        sortedSuites.empty() ? std::string(12, '0') : sha256Prefix(joined(sortedSuites, ",", hex));

    std::vector<std::uint16_t> counted;
    std::copy_if(types.begin(), types.end(), std::back_inserter(counted),
                 [](std::uint16_t t) { return t != 0x0000 && t != 0x0010; });
    std::sort(counted.begin(), counted.end());
    std::string c = joined(counted, ",", hex);
    if (!signatureAlgorithms.empty()) {
        c += "_" + joined(withoutGrease(signatureAlgorithms), ",", hex);
    }
    return a + "_" + b + "_" + (counted.empty() ? std::string(12, '0') : sha256Prefix(c));
}

std::string differences(const ClientHello& expected, const ClientHello& actual) {
    std::string out;
    const std::function<std::string(std::uint16_t)> hex = hex4;
    const std::function<std::string(std::uint16_t)> number = [](std::uint16_t v) {
        return decimal(v);
    };
    const auto compare = [&out](const char* what, const std::string& want, const std::string& got) {
        if (want != got) {
            out += std::string(what) + ": expected " + want + ", got " + got + "\n";
        }
    };
    compare("record size", decimal(expected.recordSize), decimal(actual.recordSize));
    compare("legacy version", hex(expected.version), hex(actual.version));
    compare("session id size", decimal(expected.sessionIdSize), decimal(actual.sessionIdSize));
    compare("cipher suites", joined(expected.ciphers, ",", hex), joined(actual.ciphers, ",", hex));
    compare("extensions", joined(expected.extensions, ",", number),
            joined(actual.extensions, ",", number));
    compare("server name", expected.serverName, actual.serverName);
    compare("groups", joined(expected.groups, ",", hex), joined(actual.groups, ",", hex));
    const std::function<std::string(std::uint8_t)> format = [](std::uint8_t v) {
        return decimal(v);
    };
    compare("point formats", joined(expected.pointFormats, ",", format),
            joined(actual.pointFormats, ",", format));
    compare("signature algorithms", joined(expected.signatureAlgorithms, ",", hex),
            joined(actual.signatureAlgorithms, ",", hex));
    const std::function<std::string(std::string)> same = [](std::string s) { return s; };
    compare("ALPN", joined(expected.alpn, ",", same), joined(actual.alpn, ",", same));
    compare("supported versions", joined(expected.supportedVersions, ",", hex),
            joined(actual.supportedVersions, ",", hex));
    compare("key share groups", joined(expected.keyShares, ",", hex),
            joined(actual.keyShares, ",", hex));
    compare("padding", decimal(expected.paddingSize), decimal(actual.paddingSize));
    return out;
}

}  // namespace kestrix::test
