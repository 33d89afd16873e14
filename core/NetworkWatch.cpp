#include "core/NetworkWatch.h"

#include <algorithm>
#include <utility>

namespace kestrix::core {

ChangeBurst::Clock::time_point ChangeBurst::noticed(Clock::time_point now) {
    if (!first_) {
        first_ = now;
    }
    last_ = now;
    return dueTime();
}

ChangeBurst::Clock::time_point ChangeBurst::dueTime() const {
    auto when = std::min(last_ + kSettle, *first_ + kLongest);
    if (reported_) {
        when = std::max(when, *reported_ + kAtMostEvery);
    }
    return when;
}

bool ChangeBurst::due(Clock::time_point now) {
    if (!first_ || now < dueTime()) {
        return false;
    }
    first_.reset();
    reported_ = now;
    return true;
}

bool WakeClock::slept(const Reading& now) {
    const auto last = std::exchange(last_, now);
    if (!last) {
        return false;
    }
    const auto gained = (now.throughSleep - last->throughSleep) - (now.awake - last->awake);
    return gained > kGap;
}

NetworkWatch::NetworkWatch(asio::any_io_executor executor, Changed changed,
                           std::function<void()> began, ReadClocks readClocks)
    : executor_(executor),
      changed_(std::move(changed)),
      began_(std::move(began)),
      readClocks_(std::move(readClocks)),
      settle_(executor),
      sleepCheck_(executor) {}

void NetworkWatch::start() {
    std::weak_ptr<NetworkWatch> weak = shared_from_this();
    start(NetworkSource::open(executor_, [weak](const std::string& what) {
        if (auto self = weak.lock()) {
            self->noticed(what);
        }
    }));
}

void NetworkWatch::start(std::unique_ptr<NetworkSource> source) {
    source_ = std::move(source);
    wake_.slept(readClocks_());
    checkSleep();
}

void NetworkWatch::stop() {
    stopped_ = true;
    source_.reset();
    settle_.cancel();
    sleepCheck_.cancel();
}

void NetworkWatch::checkSleep() {
    sleepCheck_.expires_after(WakeClock::kEvery);
    std::weak_ptr<NetworkWatch> weak = shared_from_this();
    sleepCheck_.async_wait([weak](const std::error_code& error) {
        auto self = weak.lock();
        if (error || !self || self->stopped_) {
            return;
        }
        if (self->wake_.slept(self->readClocks_())) {
            self->noticed("woke from sleep");
        }
        self->checkSleep();
    });
}

void NetworkWatch::noticed(const std::string& what) {
    if (stopped_) {
        return;
    }
    const bool first = !burst_.pending();
    arm(burst_.noticed(ChangeBurst::Clock::now()));
    if (first) {
        first_ = what;
        if (began_) {
            began_();
        }
    }
}

void NetworkWatch::arm(ChangeBurst::Clock::time_point when) {
    settle_.expires_at(when);
    std::weak_ptr<NetworkWatch> weak = shared_from_this();
    settle_.async_wait([weak](const std::error_code& error) {
        auto self = weak.lock();
        if (error || !self || self->stopped_) {
            return;
        }
        if (self->burst_.due(ChangeBurst::Clock::now())) {
            self->changed_(self->first_);
        }
    });
}

}  // namespace kestrix::core
