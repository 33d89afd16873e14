#pragma once

// Wall-clock time behind a seam, so that log rotation and the timers can be
// tested without waiting.

#include <chrono>
#include <memory>

namespace kestrix {

class Clock {
public:
    using time_point = std::chrono::system_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    // Blocks the calling thread for about `duration`; a manual clock moves on instead.
    virtual void sleepFor(std::chrono::milliseconds duration) const = 0;

    // The real clock, shared by every user that is given none.
    static std::shared_ptr<const Clock> wall();
};

}  // namespace kestrix
