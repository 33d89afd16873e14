#pragma once

// How long a client connection may wait. Set-up: from connecting until it
// is carried (its request read and the way out open). Idle: a carried
// connection with nothing moving in either direction. And how many the
// core serves at once: see core/README.md, "Limits".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kestrix::core {

struct Limits {
    static constexpr std::chrono::milliseconds kSetup{30'000};
    static constexpr std::chrono::milliseconds kIdle{5 * 60'000};

    // Descriptors kept out of the sessions' share: the listening port, the
    // spare connection and the relay's probes, name look-ups, UDP sockets,
    // the log, the files read at start.
    static constexpr std::uint64_t kReservedDescriptors = 64;
    // A session is a client connection and its way out.
    static constexpr std::uint64_t kDescriptorsPerSession = 2;
    // A session moving data both ways at full speed: a tunnel buffer each
    // way and the TLS connection's state and record buffers.
    static constexpr std::uint64_t kBusySessionBytes = 192 * 1024;
    // The share of the machine's memory that busy sessions may take.
    static constexpr std::uint64_t kMemoryShare = 4;
    // With neither limit known (no descriptor limit, memory unknown).
    static constexpr std::size_t kSessionsByDefault = 4096;
    static constexpr std::size_t kFewestSessions = 16;

    std::chrono::milliseconds setup = kSetup;
    std::chrono::milliseconds idle = kIdle;
    std::size_t sessions = kSessionsByDefault;

    // The sessions that `descriptors` (0: no limit) and `memoryBytes` of
    // physical memory (0: unknown) allow.
    static std::size_t sessionsAllowed(std::uint64_t descriptors, std::uint64_t memoryBytes);

    // The limits above, each shortened to `shorter` milliseconds when that
    // is a positive number below it (KESTRIX_CORE_IDLE_TIMEOUT_MS, for tests).
    static Limits shortenedTo(const std::optional<std::string>& shorter);
};

}  // namespace kestrix::core
