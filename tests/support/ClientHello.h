#pragma once

// A TLS ClientHello as a censor reads it: parsed from the first TLS record
// of a connection, and summed up as its JA3 and JA4 fingerprints. GREASE
// values (RFC 8701) count in neither.
//
// JA3: "version,ciphers,extensions,groups,point formats" in decimal, each
// list joined by "-" in the order sent; the fingerprint is its MD5.
// JA4 (FoxIO's definition, TCP): a_b_c where a is "t", the highest version
// offered ("13"), "d" with a server name or "i" without, the number of
// cipher suites and of extensions (two digits each) and the first and last
// character of the first ALPN protocol ("00" without); b is the first 12
// hex digits of the SHA-256 of the sorted cipher suites in 4-digit hex
// joined by ","; c likewise of the sorted extensions less server_name and
// ALPN, then "_" and the signature algorithms in the order sent.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::test {

struct ClientHello {
    std::size_t recordSize = 0;  // the whole record, header included
    std::uint16_t version = 0;   // legacy_version
    std::size_t sessionIdSize = 0;
    std::vector<std::uint16_t> ciphers;
    std::vector<std::uint16_t> extensions;  // types, in the order sent
    std::string serverName;                 // the first host name, "" without
    std::vector<std::uint16_t> groups;
    std::vector<std::uint8_t> pointFormats;
    std::vector<std::uint16_t> signatureAlgorithms;
    std::vector<std::string> alpn;
    std::vector<std::uint16_t> supportedVersions;
    std::vector<std::uint16_t> keyShares;  // the groups of the key shares sent
    std::size_t paddingSize = 0;           // the padding extension's length

    // Throws std::runtime_error naming what is malformed, or when `record`
    // is not one whole handshake record holding a ClientHello.
    static ClientHello parse(std::string_view record);

    std::string ja3Text() const;
    std::string ja3() const;
    std::string ja4() const;
};

// What `actual` sends otherwise than `expected`, one line per field
// ("cipher suites: expected ..., got ..."); empty when they agree in all but
// the random values (random, session id, key share bytes).
std::string differences(const ClientHello& expected, const ClientHello& actual);

}  // namespace kestrix::test
