// The core's watch of the network: bursts of system messages made into
// changes, sleep told from the two clocks, and the macOS source on recorded
// system calls.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <string>
#include <vector>

#include "core/MacNetworkSource.h"
#include "core/NetworkWatch.h"
#include "src/server/RelayLine.h"
#include "tests/support/MacCallsRecorder.h"

namespace kestrix::core {
namespace {

using namespace std::chrono_literals;
using Time = ChangeBurst::Clock::time_point;

// The times (ms from a start) at which changes are due, for messages at
// `messages` (ms, ascending), the burst asked at every millisecond.
std::vector<long> changesFor(const std::vector<long>& messages, long until) {
    ChangeBurst burst;
    const Time start{};
    std::vector<long> changes;
    std::size_t next = 0;
    for (long ms = 0; ms <= until; ++ms) {
        const Time now = start + std::chrono::milliseconds(ms);
        while (next < messages.size() && messages[next] == ms) {
            burst.noticed(now);
            ++next;
        }
        if (burst.due(now)) {
            changes.push_back(ms);
        }
    }
    return changes;
}

TEST(NetworkWatch, ChangeBurst_MakesOneChangeOfEachBurstAndNeverTwoWithinHalfASecond) {
    std::vector<long> flapping;
    for (long ms = 0; ms < 3000; ms += 100) {
        flapping.push_back(ms);
    }
    const struct {
        const char* name;
        std::vector<long> messages;
        std::vector<long> changes;
    } cases[] = {
        {"one message", {0}, {250}},
        {"a burst settles after its last message", {0, 40, 90, 200}, {450}},
        {"a stream that never settles: a change a second or so", flapping, {1000, 2100, 3150}},
        {"two bursts apart", {0, 2000, 2010}, {250, 2260}},
        {"a burst soon after a change waits for half a second from it", {0, 300}, {250, 750}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(changesFor(c.messages, 4000), c.changes) << c.name;
    }
}

TEST(NetworkWatch, WakeClock_SleepIsWhenTheClockThroughSleepGainsMoreThanTheGap) {
    using R = WakeClock::Reading;
    const struct {
        const char* name;
        std::chrono::seconds through;  // since the reading before
        std::chrono::seconds awake;
        bool slept;
    } steps[] = {
        {"awake", 2s, 2s, false},
        {"a minute's sleep", 62s, 2s, true},
        {"awake again", 2s, 2s, false},
        {"a gain below the gap: a late timer, no sleep", 4s, 2s, false},
        {"just over the gap", 6s, 2s, true},
    };
    WakeClock wake;
    R reading{100s, 50s};
    EXPECT_FALSE(wake.slept(reading)) << "the first reading";
    for (const auto& step : steps) {
        reading.throughSleep += step.through;
        reading.awake += step.awake;
        EXPECT_EQ(wake.slept(reading), step.slept) << step.name;
    }
}

TEST(NetworkWatch, NetworkLine_IsReadApartFromTheRelaysLines) {
    EXPECT_EQ(networkLine(), "network changed");
    EXPECT_TRUE(isNetworkLine(networkLine()));
    EXPECT_FALSE(readRelayLine(networkLine()));
    EXPECT_FALSE(isNetworkLine("relay up"));
    EXPECT_FALSE(isNetworkLine("network changed again"));
}

// On every system, Wine's stubs included: the system's source opens, or the
// core goes on without it; either way the watch runs, and tells the first
// message of a burst at once and the burst once it has settled.
TEST(NetworkWatch, NetworkWatch_OpensTheSystemsSourceOrGoesOnWithoutIt) {
    asio::io_context io;
    int began = 0;
    int changes = 0;
    auto watch = std::make_shared<NetworkWatch>(
        io.get_executor(), [&](const std::string&) { ++changes; }, [&] { ++began; });
    EXPECT_NO_THROW(watch->start());
    watch->noticed("a test's message");
    EXPECT_EQ(began, 1);
    EXPECT_EQ(changes, 0);
    io.run_for(ChangeBurst::kSettle * 4);
    EXPECT_GE(changes, 1);
    watch->stop();
    io.run_for(10ms);
}

class MacSourceTest : public ::testing::Test {
protected:
    std::unique_ptr<MacNetworkSource> source() {
        return std::make_unique<MacNetworkSource>(
            io_.get_executor(), std::make_unique<test::MacCallsRecorder>(record_),
            [this](const std::string& what) {
                EXPECT_EQ(std::this_thread::get_id(), ioThread_) << "off the io thread";
                notices_.push_back(what);
            });
    }
    void runPosted() {
        ioThread_ = std::this_thread::get_id();
        io_.restart();
        io_.poll();
    }

    asio::io_context io_;
    std::shared_ptr<test::MacCallsRecord> record_ = std::make_shared<test::MacCallsRecord>();
    std::vector<std::string> notices_;
    std::thread::id ioThread_;
};

TEST_F(MacSourceTest, MacSource_TellsStoreChangesAndWakesOnTheIoThreadAndLetsTheSystemSleep) {
    auto watched = source();
    EXPECT_EQ(watched->open(), 2);
    EXPECT_EQ(record_->keys, (std::vector<std::string>{"State:/Network/Global/IPv4",
                                                       "State:/Network/Global/IPv6"}));
    EXPECT_EQ(record_->patterns, MacNetworkSource::kPatterns);

    record_->fireStore();
    record_->firePower(mac::kCanSystemSleep, 7);
    record_->firePower(mac::kSystemWillSleep, 8);
    EXPECT_EQ(record_->allowed, (std::vector<std::intptr_t>{7, 8})) << "answered at once";
    EXPECT_TRUE(notices_.empty()) << "nothing before the io thread runs";
    record_->firePower(mac::kSystemHasPoweredOn, 9);
    runPosted();
    EXPECT_EQ(notices_,
              (std::vector<std::string>{"the network's state changed", "woke from sleep"}));
    EXPECT_EQ(record_->allowed.size(), 2u) << "a wake needs no answer";

    // Gone: the calls are stopped, and what the system still posted is dropped.
    record_->fireStore();
    watched.reset();
    EXPECT_TRUE(record_->destroyed);
    runPosted();
    EXPECT_EQ(notices_.size(), 2u);
}

TEST_F(MacSourceTest, MacSource_WithoutTheSystemsCallsOpensNothing) {
    record_->storeAvailable = false;
    record_->powerAvailable = false;
    EXPECT_EQ(source()->open(), 0);
    record_->powerAvailable = true;
    EXPECT_EQ(source()->open(), 1);
    EXPECT_EQ(MacNetworkSource(io_.get_executor(), nullptr, [](const std::string&) {}).open(), 0);
}

}  // namespace
}  // namespace kestrix::core
