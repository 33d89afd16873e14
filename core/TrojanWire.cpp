/*
 * Writes and reads the two message forms of the protocol, the opening request and the UDP
 * datagram, as byte strings without doing any I/O. The parsers keep no state between calls: the
 * caller gathers bytes, parses from the front again after each arrival, and drops `consumed` bytes
 * once a message is Complete. Their results start as Incomplete, so a plain early return means
 * that more bytes are needed.
 */
#include "core/TrojanWire.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "core/SocksAddress.h"

namespace kestrix::trojan {
namespace {

constexpr std::string_view kCrLf = "\r\n";

bool isHashDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// True while what has arrived of `expected` matches it.
bool matchesSoFar(std::string_view bytes, std::size_t at, std::string_view expected) {
    // substr throws when its start is past the end, so the start is clamped; bytes that have not
    // come yet then compare as an empty match. With 57 bytes and `at` 56, only the CR is compared.
    const auto seen = bytes.substr(std::min(at, bytes.size()), expected.size());
    return expected.substr(0, seen.size()) == seen;
}

}  // namespace

std::string passwordHash(std::string_view password) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(password.data(), password.size(), digest.data(), &length, EVP_sha224(),
                   nullptr) != 1) {
        throw std::runtime_error("SHA-224 is not available");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    // Each digest byte gives two digits, high half first: 0xa7 becomes "a7". The 28 bytes of
    // SHA-224 make the 56 digits that encodeRequest insists on.
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0f];
    }
    return hex;
}

std::string encodeRequest(std::string_view hash, Command command, const core::Target& target) {
    if (hash.size() != kHashBytes || !std::all_of(hash.begin(), hash.end(), isHashDigit)) {
        throw std::invalid_argument("a password hash is 56 lower-case hex digits");
    }
    std::string bytes(hash);
    bytes += kCrLf;
    bytes += static_cast<char>(command);
    core::appendAddress(bytes, target);
    bytes += kCrLf;
    return bytes;
}

RequestParse parseRequest(std::string_view bytes) {
    RequestParse result;
    const auto bad = [&] {
        result.state = ParseState::Bad;
        return result;
    };
    // substr stops at the end of the input, so a partial hash is checked as far as it goes and a
    // wrong first byte is refused at once.
    const auto hashSeen = bytes.substr(0, kHashBytes);
    if (!std::all_of(hashSeen.begin(), hashSeen.end(), isHashDigit)) {
        return bad();
    }
    std::size_t at = kHashBytes;
    if (!matchesSoFar(bytes, at, kCrLf)) {
        return bad();
    }
    at += kCrLf.size();
    // The command byte is read next, so 58 bytes are not yet enough; this also catches input that
    // ended inside the hash or the CR LF.
    if (bytes.size() <= at) {
        return result;
    }
    const auto command = static_cast<std::uint8_t>(bytes[at++]);
    if (command != static_cast<std::uint8_t>(Command::Connect) &&
        command != static_cast<std::uint8_t>(Command::UdpAssociate)) {
        return bad();
    }
    const auto address = core::parseAddress(bytes.substr(at));
    if (address.state == core::AddressParse::State::Bad) {
        return bad();
    }
    if (address.state == core::AddressParse::State::Incomplete) {
        return result;
    }
    at += address.consumed;
    if (!matchesSoFar(bytes, at, kCrLf)) {
        return bad();
    }
    // matchesSoFar accepts a lone CR or nothing at all, so the full length still has to be checked
    // before the request counts as Complete.
    if (bytes.size() < at + kCrLf.size()) {
        return result;
    }
    result.command = static_cast<Command>(command);
    // Port 0 is refused for CONNECT only; a UDP ASSOCIATE may name it.
    if (result.command == Command::Connect && address.target.port == 0) {
        return bad();
    }
    result.state = ParseState::Complete;
    // With an address of 7 bytes this is 56 + 2 + 1 + 7 + 2 = 68; carried bytes start there.
    result.consumed = at + kCrLf.size();
    result.hash = std::string(hashSeen);
    result.target = address.target;
    return result;
}

std::string encodeDatagram(const core::Target& target, std::string_view payload) {
    if (payload.size() > kMaxDatagramPayload) {
        throw std::invalid_argument("a datagram carries at most 65535 bytes");
    }
    std::string bytes;
    bytes.reserve(payload.size() + 32);
    core::appendAddress(bytes, target);
    // Big-endian length: 300 bytes are written as 0x01 0x2c.
    bytes += static_cast<char>(payload.size() >> 8);
    bytes += static_cast<char>(payload.size() & 0xff);
    bytes += kCrLf;
    bytes += payload;
    return bytes;
}

DatagramParse parseDatagram(std::string_view bytes) {
    DatagramParse result;
    const auto address = core::parseAddress(bytes);
    if (address.state == core::AddressParse::State::Bad) {
        result.state = ParseState::Bad;
        return result;
    }
    if (address.state == core::AddressParse::State::Incomplete) {
        return result;
    }
    std::size_t at = address.consumed;
    if (bytes.size() < at + 2) {
        return result;
    }
    // The casts to uint8_t keep bytes of 0x80 and above from turning negative when widened. 0x01
    // 0x2c reads as 256 + 44 = 300.
    const std::size_t length = static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[at])) << 8 |
                               static_cast<std::uint8_t>(bytes[at + 1]);
    at += 2;
    if (!matchesSoFar(bytes, at, kCrLf)) {
        result.state = ParseState::Bad;
        return result;
    }
    at += kCrLf.size();
    if (bytes.size() < at + length) {
        return result;
    }
    result.state = ParseState::Complete;
    result.consumed = at + length;
    result.target = address.target;
    // The payload is a view, valid only while the caller's bytes stay unchanged; use it before
    // erasing them. An empty payload is still a Complete datagram.
    result.payload = bytes.substr(at, length);
    return result;
}

}  // namespace kestrix::trojan
