#pragma once

// How many sessions the core serves at once: a seat for each, taken when a
// client connection is accepted and freed when the last holder of it lets
// go (the set-up, then the tunnel or the UDP association).
//
// Threads: the io_context's single thread.

#include <cstddef>
#include <list>
#include <memory>
#include <utility>

namespace kestrix::core {

class Seats {
public:
    using Seat = std::shared_ptr<void>;

    explicit Seats(std::size_t count) : count_(count) {}

    // A free seat, or null when all are taken.
    Seat take() {
        prune();
        if (*taken_ >= count_) {
            return nullptr;
        }
        ++*taken_;
        return Seat(taken_.get(), [taken = taken_](void*) { --*taken; });
    }
    // Keeps `seat` taken for as long as `owner` lives, for an owner that
    // cannot hold it itself.
    void holdWhile(std::weak_ptr<void> owner, Seat seat) {
        held_.emplace_back(std::move(owner), std::move(seat));
    }
    std::size_t taken() {
        prune();
        return *taken_;
    }
    std::size_t count() const { return count_; }

private:
    void prune() {
        held_.remove_if([](const auto& held) { return held.first.expired(); });
    }

    std::size_t count_;
    std::shared_ptr<std::size_t> taken_ = std::make_shared<std::size_t>(0);
    std::list<std::pair<std::weak_ptr<void>, Seat>> held_;
};

}  // namespace kestrix::core
