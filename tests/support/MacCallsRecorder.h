#pragma once

// The macOS network watch's system calls (core/MacSystemCalls.h) recorded:
// what the watch asked for, what it answered, and callbacks a test fires from
// a thread of its own, as the system's dispatch queue would.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/MacSystemCalls.h"

namespace kestrix::test {

struct MacCallsRecord {
    std::vector<std::string> keys;
    std::vector<std::string> patterns;
    std::vector<std::intptr_t> allowed;  // allowPower's arguments, in order
    std::function<void()> storeChanged;
    std::function<void(std::uint32_t, std::intptr_t)> powerMessage;
    bool storeAvailable = true;
    bool powerAvailable = true;
    bool destroyed = false;
    std::mutex mutex;

    // Each from a thread of its own, waited for.
    void fireStore() {
        std::thread([this] { storeChanged(); }).join();
    }
    void firePower(std::uint32_t message, std::intptr_t argument) {
        std::thread([&] { powerMessage(message, argument); }).join();
    }
};

class MacCallsRecorder : public core::mac::SystemCalls {
public:
    explicit MacCallsRecorder(std::shared_ptr<MacCallsRecord> record)
        : record_(std::move(record)) {}
    ~MacCallsRecorder() override { record_->destroyed = true; }

    bool watchStore(const std::vector<std::string>& keys, const std::vector<std::string>& patterns,
                    std::function<void()> changed) override {
        record_->keys = keys;
        record_->patterns = patterns;
        record_->storeChanged = std::move(changed);
        return record_->storeAvailable;
    }
    bool watchPower(std::function<void(std::uint32_t, std::intptr_t)> message) override {
        record_->powerMessage = std::move(message);
        return record_->powerAvailable;
    }
    void allowPower(std::intptr_t argument) override {
        std::lock_guard lock(record_->mutex);
        record_->allowed.push_back(argument);
    }

private:
    std::shared_ptr<MacCallsRecord> record_;
};

}  // namespace kestrix::test
