#pragma once

// The SOCKS5 messages the core reads and writes (no authentication; CONNECT
// and UDP ASSOCIATE). The parse functions read from the front of what has
// arrived so far.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/Target.h"

namespace kestrix::core {

class Socks5 {
public:
    static constexpr std::uint8_t kVersion = 5;

    // Commands.
    static constexpr std::uint8_t kConnect = 0x01;
    static constexpr std::uint8_t kUdpAssociate = 0x03;

    // Reply codes.
    static constexpr std::uint8_t kSucceeded = 0x00;
    static constexpr std::uint8_t kGeneralFailure = 0x01;
    static constexpr std::uint8_t kNotAllowed = 0x02;
    static constexpr std::uint8_t kHostUnreachable = 0x04;
    static constexpr std::uint8_t kConnectionRefused = 0x05;
    static constexpr std::uint8_t kTtlExpired = 0x06;
    static constexpr std::uint8_t kCommandNotSupported = 0x07;
    static constexpr std::uint8_t kAddressNotSupported = 0x08;

    enum class State { Incomplete, Bad, Complete };

    struct Greeting {
        State state = State::Incomplete;
        std::size_t consumed = 0;
        bool offersNoAuthentication = false;
    };
    static Greeting parseGreeting(std::string_view bytes);
    // The method choice: "no authentication", or "no acceptable method".
    static std::string greetingAnswer(bool accepted);

    struct Request {
        State state = State::Incomplete;
        std::size_t consumed = 0;
        std::uint8_t failure = kGeneralFailure;  // the reply code when Bad
        std::uint8_t command = kConnect;
        Target target;
    };
    static Request parseRequest(std::string_view bytes);
    // A reply with the bound address 0.0.0.0:0, which clients of CONNECT do
    // not use.
    static std::string reply(std::uint8_t code);
    // The success reply to UDP ASSOCIATE: where the client sends datagrams.
    static std::string udpReply(const Target& bound);

    // The header of a datagram between a UDP client and the proxy: two
    // reserved bytes, the fragment number, the address.
    struct UdpHeader {
        State state = State::Incomplete;  // Incomplete means too short: drop it
        std::size_t consumed = 0;
        std::uint8_t fragment = 0;
        Target target;
    };
    static UdpHeader parseUdpHeader(std::string_view datagram);
    static std::string udpHeader(const Target& target);
};

}  // namespace kestrix::core
