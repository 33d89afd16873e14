#pragma once

// Ends a connection that has carried nothing, in either direction, for a
// given time. touch() on every transfer costs a clock read; the timer only
// wakes when the limit could have passed.
//
// Threads: the owner's executor, like the owner's other handlers.

#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "core/Guarded.h"

namespace kestrix::core {

class IdleWatch {
public:
    using Clock = std::chrono::steady_clock;

    explicit IdleWatch(const asio::any_io_executor& executor) : timer_(executor) {}

    // Calls `owner->idle()` once `limit` has passed since the last touch().
    template <typename Owner>
    void start(std::shared_ptr<Owner> owner, std::chrono::milliseconds limit) {
        limit_ = limit;
        touch();
        arm(std::move(owner));
    }
    void touch() { last_ = Clock::now(); }
    Clock::duration quietFor() const { return Clock::now() - last_; }
    void stop() { timer_.cancel(); }

private:
    template <typename Owner>
    void arm(std::shared_ptr<Owner> owner) {
        timer_.expires_at(last_ + limit_);
        timer_.async_wait(guarded(owner, [this, owner](const std::error_code& error) {
            if (error) {
                return;
            }
            if (Clock::now() - last_ >= limit_) {
                owner->idle();
            } else {
                arm(owner);
            }
        }));
    }

    asio::steady_timer timer_;
    std::chrono::milliseconds limit_{0};
    Clock::time_point last_;
};

}  // namespace kestrix::core
