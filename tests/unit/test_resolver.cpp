// The core's resolver with a look-up of the test's own in place of the
// system's: names that need none, one look-up per name however many ask,
// a silent name that holds up no other, its time-out, and the bound on
// names under way.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Resolver.h"

namespace kestrix::core {
namespace {

using namespace std::chrono_literals;

// Answers every name with 192.0.2.1 once released; names starting with
// "silent" only when the test ends. Its state outlives it, for the threads
// still inside.
class FakeLookup {
public:
    ~FakeLookup() { release(true); }

    Resolver::Lookup lookup() {
        return [state = state_](const std::string& host) {
            std::unique_lock lock(state->mutex);
            ++state->asked[host];
            const bool silent = host.rfind("silent", 0) == 0;
            state->released.wait(lock, [&] { return state->ended || (!silent && state->open); });
            return Resolver::Answer{{}, {asio::ip::make_address("192.0.2.1")}};
        };
    }
    void release(bool end = false) {
        {
            const std::lock_guard lock(state_->mutex);
            state_->open = true;
            state_->ended = state_->ended || end;
        }
        state_->released.notify_all();
    }
    int asked(const std::string& host) {
        const std::lock_guard lock(state_->mutex);
        return state_->asked[host];
    }
    int askedInAll() {
        const std::lock_guard lock(state_->mutex);
        int all = 0;
        for (const auto& [host, n] : state_->asked) {
            all += n;
        }
        return all;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable released;
        std::map<std::string, int> asked;
        bool open = false;
        bool ended = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct Outcomes {
    int answered = 0;
    std::vector<std::error_code> errors;
    std::vector<Resolver::Addresses> addresses;

    Resolver::Done record() {
        return [this](const std::error_code& error, const Resolver::Addresses& found) {
            ++answered;
            errors.push_back(error);
            addresses.push_back(found);
        };
    }
};

// Runs `io` until `done` holds or five seconds pass.
template <typename Condition>
bool runUntil(asio::io_context& io, Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(10ms);
    }
    return done();
}

TEST(Resolver, LiteralsAndLocalhostNames_AreAnsweredWithoutALookup) {
    asio::io_context io;
    FakeLookup fake;
    auto& resolver = asio::use_service<Resolver>(io);
    resolver.replaceLookup(fake.lookup());
    const struct {
        const char* host;
        std::vector<const char*> addresses;
    } cases[] = {
        {"192.0.2.7", {"192.0.2.7"}},
        {"2001:db8::1", {"2001:db8::1"}},
        {"[2001:db8::2]", {"2001:db8::2"}},
        {"localhost", {"127.0.0.1", "::1"}},
        {"app.localhost", {"127.0.0.1", "::1"}},
        {"A.B.LocalHost.", {"127.0.0.1", "::1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        Outcomes outcomes;
        resolver.resolve(c.host, outcomes.record());
        EXPECT_EQ(outcomes.answered, 0) << "answered within resolve()";
        ASSERT_TRUE(runUntil(io, [&] { return outcomes.answered == 1; }));
        EXPECT_FALSE(outcomes.errors[0]);
        std::vector<std::string> got;
        for (const auto& address : outcomes.addresses[0]) {
            got.push_back(address.to_string());
        }
        EXPECT_EQ(got, std::vector<std::string>(c.addresses.begin(), c.addresses.end()));
    }
    EXPECT_EQ(fake.askedInAll(), 0);
    EXPECT_EQ(resolver.counts().lookups, 0u);
}

// A burst for a few names: one look-up each, every request answered, and
// the answers cached for the next.
TEST(Resolver, ManyRequestsForFewNames_MakeOneLookupEach) {
    asio::io_context io;
    FakeLookup fake;
    auto& resolver = asio::use_service<Resolver>(io);
    resolver.replaceLookup(fake.lookup());
    constexpr int kNames = 20;
    constexpr int kRequests = 10'000;
    Outcomes outcomes;
    for (int n = 0; n < kRequests; ++n) {
        resolver.resolve("name" + std::to_string(n % kNames) + ".example", outcomes.record());
    }
    fake.release();
    ASSERT_TRUE(runUntil(io, [&] { return outcomes.answered == kRequests; }));
    for (const auto& error : outcomes.errors) {
        ASSERT_FALSE(error) << error.message();
    }
    for (int n = 0; n < kNames; ++n) {
        EXPECT_EQ(fake.asked("name" + std::to_string(n) + ".example"), 1);
    }
    Outcomes again;
    resolver.resolve("NAME3.example.", again.record());
    ASSERT_TRUE(runUntil(io, [&] { return again.answered == 1; }));
    EXPECT_FALSE(again.errors[0]);
    EXPECT_EQ(fake.askedInAll(), kNames);
    EXPECT_EQ(resolver.counts().cached, 1u);
}

// Names that never answer hold up neither another name nor the io_context;
// they time out, and asked again at once fail at once without a new look-up.
TEST(Resolver, SilentNames_HoldUpNoOtherNameAndTimeOut) {
    asio::io_context io;
    FakeLookup fake;
    fake.release();  // answering names answer at once
    auto& resolver = asio::use_service<Resolver>(io);
    resolver.replaceLookup(fake.lookup(), 300ms);
    Outcomes silent;
    for (int n = 0; n < 8; ++n) {
        resolver.resolve("silent" + std::to_string(n) + ".example", silent.record());
    }
    Outcomes live;
    resolver.resolve("live.example", live.record());
    ASSERT_TRUE(runUntil(io, [&] { return live.answered == 1; }));
    EXPECT_FALSE(live.errors[0]);
    EXPECT_EQ(silent.answered, 0);

    ASSERT_TRUE(runUntil(io, [&] { return silent.answered == 8; }));
    for (const auto& error : silent.errors) {
        EXPECT_EQ(error, Resolver::Error::TimedOut);
    }
    Outcomes again;
    resolver.resolve("silent0.example", again.record());
    ASSERT_TRUE(runUntil(io, [&] { return again.answered == 1; }));
    EXPECT_EQ(again.errors[0], Resolver::Error::TimedOut);
    EXPECT_EQ(fake.asked("silent0.example"), 1);
}

TEST(Resolver, NamesBeyondTheBound_AreRefusedAtOnce) {
    asio::io_context io;
    FakeLookup fake;
    auto& resolver = asio::use_service<Resolver>(io);
    resolver.replaceLookup(fake.lookup());
    Outcomes held;
    for (std::size_t n = 0; n < Resolver::kMaxPending; ++n) {
        resolver.resolve("silent" + std::to_string(n) + ".example", held.record());
    }
    Outcomes over;
    resolver.resolve("one-more.example", over.record());
    ASSERT_TRUE(runUntil(io, [&] { return over.answered == 1; }));
    EXPECT_EQ(over.errors[0], Resolver::Error::TooMany);
    EXPECT_EQ(held.answered, 0);
    EXPECT_LE(fake.askedInAll(), static_cast<int>(Resolver::kThreads));
}

// The relay's address: kept while it answers, asked again once forgotten,
// by name or with every answer after a change of the network.
TEST(Resolver, KeptNames_StayUntilForgotten) {
    asio::io_context io;
    FakeLookup fake;
    fake.release();
    auto& resolver = asio::use_service<Resolver>(io);
    resolver.replaceLookup(fake.lookup());
    Outcomes outcomes;
    resolver.resolve("relay.example", outcomes.record());
    ASSERT_TRUE(runUntil(io, [&] { return outcomes.answered == 1; }));
    resolver.keep("relay.example");
    ASSERT_NE(resolver.known("relay.example"), nullptr);
    resolver.forget("relay.example");
    EXPECT_EQ(resolver.known("relay.example"), nullptr);
    resolver.resolve("relay.example", outcomes.record());
    ASSERT_TRUE(runUntil(io, [&] { return outcomes.answered == 2; }));
    EXPECT_EQ(fake.asked("relay.example"), 2);

    resolver.keep("relay.example");
    resolver.forgetAll();
    EXPECT_EQ(resolver.known("relay.example"), nullptr);
}

}  // namespace
}  // namespace kestrix::core
