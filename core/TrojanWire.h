#pragma once

// The trojan protocol, spoken inside the TLS connection between the core and
// a relay. Both ends use these functions; core/README.md gives the bytes.
//
//   request (core to relay, once, in the connection's first TLS record):
//     56 lower-case hex digits of SHA-224(password), CR LF,
//     command (1 CONNECT, 3 UDP ASSOCIATE), address (core/SocksAddress.h),
//     CR LF; then the carried bytes.
//   the relay never answers the request: a CONNECT is a plain byte stream
//     in both directions from then on;
//   a UDP ASSOCIATE carries datagrams in both directions: address, payload
//     length (2 bytes, big-endian), CR LF, payload.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/Target.h"

namespace kestrix::trojan {

inline constexpr std::size_t kHashBytes = 56;
// The largest payload of one UDP datagram the length field can name.
inline constexpr std::size_t kMaxDatagramPayload = 65535;

enum class Command : std::uint8_t { Connect = 1, UdpAssociate = 3 };

enum class ParseState { Incomplete, Bad, Complete };

// The 56 hex digits a relay knows the password by.
std::string passwordHash(std::string_view password);

// Throws std::invalid_argument for a hash that is not 56 hex digits, or a
// host that is empty or longer than 255 bytes.
std::string encodeRequest(std::string_view hash, Command command, const core::Target& target);

struct RequestParse {
    ParseState state = ParseState::Incomplete;
    std::size_t consumed = 0;  // bytes of the request when Complete
    std::string hash;
    Command command = Command::Connect;
    core::Target target;
};

// Reads a request from the front of `bytes`, which may hold less than all
// of it (Incomplete) or more (the carried bytes). Bytes that cannot begin a
// request are Bad as soon as they arrive, so a peer speaking something else
// is told apart early. A CONNECT to port 0 is Bad.
RequestParse parseRequest(std::string_view bytes);

// Throws std::invalid_argument for a payload over kMaxDatagramPayload or a
// host as for encodeRequest.
std::string encodeDatagram(const core::Target& target, std::string_view payload);

struct DatagramParse {
    ParseState state = ParseState::Incomplete;
    std::size_t consumed = 0;
    core::Target target;
    std::string_view payload;  // points into the bytes parsed
};

DatagramParse parseDatagram(std::string_view bytes);

}  // namespace kestrix::trojan
