/*
 * Implements the wall clock on the standard library; wall() builds one stateless instance on first
 * use and hands every caller shared ownership of it.
 */
#include "src/settings/Clock.h"

#include <thread>

namespace kestrix {
namespace {

class SystemClock final : public Clock {
public:
    time_point now() const override { return std::chrono::system_clock::now(); }
    void sleepFor(std::chrono::milliseconds duration) const override {
        std::this_thread::sleep_for(duration);
    }
};

}  // namespace

std::shared_ptr<const Clock> Clock::wall() {
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

}  // namespace kestrix
