#pragma once

// The relay protocol spoken inside the TLS connection between the core and
// the relay. Both ends use these functions; core/README.md gives the bytes.
//
//   opening (core to relay): "KXR1", password length (1 byte), password,
//     address type (1 byte), address, port (2 bytes, big-endian)
//   answer (relay to core):  one status byte
//   then, after status 0, frames in both directions: a 2-byte big-endian
//     payload length and the payload; length 0 ends that direction.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/Target.h"

namespace kestrix::relay {

inline constexpr std::string_view kMagic = "KXR1";

// Frames as large as the header allows: TLS splits one into records of its
// own, and fewer, larger frames cost fewer operations per byte (about a
// third more throughput than record-sized frames on loopback).
inline constexpr std::size_t kFrameHeaderBytes = 2;
inline constexpr std::size_t kMaxFramePayload = 65535;

enum class AddressType : std::uint8_t { Ipv4 = 1, HostName = 3, Ipv6 = 4 };

enum class Status : std::uint8_t {
    Connected = 0,
    DeviceRefused = 1,  // the password names no registered device
    BadRequest = 2,     // the opening could not be read
    NotAllowed = 3,     // the relay does not carry traffic to that destination
    HostNotFound = 4,
    Unreachable = 5,  // the destination refused or did not answer
};

struct Opening {
    std::string password;
    core::Target target;
};

// Throws std::invalid_argument for an empty or over-long password or host,
// or port 0.
std::string encodeOpening(const Opening& opening);

struct OpeningParse {
    enum class State { Incomplete, Bad, Complete } state = State::Incomplete;
    std::size_t consumed = 0;  // bytes of the opening when Complete
    Opening opening;
};

// Reads an opening from the front of `bytes`, which may hold less than all
// of it (Incomplete) or more (the rest is not part of it).
OpeningParse parseOpening(std::string_view bytes);

// Stores a frame header for `payloadBytes` (at most kMaxFramePayload).
void writeFrameHeader(unsigned char* header, std::size_t payloadBytes);
std::size_t readFrameHeader(const unsigned char* header);

const char* statusText(Status status);

}  // namespace kestrix::relay
