#include "core/RelayHealth.h"

#include <iostream>

#include "src/server/RelayLine.h"

namespace kestrix::core {
namespace {

const char* reasonOf(RelayHealth::Failure failure) {
    switch (failure) {
        case RelayHealth::Failure::Unreachable:
            return "unreachable";
        case RelayHealth::Failure::TlsFailed:
            return "tls-failed";
        case RelayHealth::Failure::TlsTimeout:
            return "tls-timeout";
        case RelayHealth::Failure::UnknownDevice:
            break;
    }
    return "unknown-device";
}

}  // namespace

RelayHealth::RelayHealth(Write write, std::shared_ptr<const Clock> clock)
    : write_(std::move(write)), clock_(std::move(clock)) {}

void RelayHealth::toStandardOutput(const std::string& line) {
    std::cout << line << '\n' << std::flush;
}

void RelayHealth::succeeded() {
    if (deviceUnknown_) {
        return;
    }
    inARow_ = 0;
    if (state_ != State::Up) {
        become(State::Up, "");
    }
}

void RelayHealth::failed(Failure failure) {
    const auto now = clock_->now();
    deviceUnknown_ = deviceUnknown_ || failure == Failure::UnknownDevice;
    if (state_ == State::Up) {
        while (!failures_.empty() && now - failures_.front() >= kWindow) {
            failures_.pop_front();
        }
        failures_.push_back(now);
        ++inARow_;
        if (failure != Failure::UnknownDevice && inARow_ < kFailuresInARow &&
            static_cast<int>(failures_.size()) < kFailuresInWindow) {
            return;
        }
    }
    become(State::Down, reasonOf(failure));
}

void RelayHealth::networkChanged() {
    if (!deviceUnknown_) {
        state_ = State::Unknown;
        failures_.clear();
        inARow_ = 0;
        written_.reset();
    }
    write_(networkLine());
}

void RelayHealth::become(State state, const std::string& reason) {
    const auto now = clock_->now();
    if (state == state_ && written_ && now >= *written_ && now - *written_ < kRepeatEvery) {
        return;
    }
    if (state != state_) {
        failures_.clear();
        inARow_ = 0;
    }
    state_ = state;
    written_ = now;
    write_(relayLine({state == State::Up, reason}));
}

}  // namespace kestrix::core
