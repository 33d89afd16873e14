#pragma once

// How long a client connection may wait. Set-up: from connecting until it
// is carried (its request read and the way out open). Idle: a carried
// connection with nothing moving in either direction.

#include <chrono>
#include <optional>
#include <string>

namespace kestrix::core {

struct Limits {
    static constexpr std::chrono::milliseconds kSetup{30'000};
    static constexpr std::chrono::milliseconds kIdle{5 * 60'000};

    std::chrono::milliseconds setup = kSetup;
    std::chrono::milliseconds idle = kIdle;

    // The limits above, each shortened to `shorter` milliseconds when that
    // is a positive number below it (KESTRIX_CORE_IDLE_TIMEOUT_MS, for tests).
    static Limits shortenedTo(const std::optional<std::string>& shorter);
};

}  // namespace kestrix::core
