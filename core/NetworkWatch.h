#pragma once

// Tells the core when the machine's network may have changed under it: its
// addresses, links or routes changed, or it woke from sleep. A connection to
// the relay made before such a change may be dead without knowing it (its
// source address gone, its route elsewhere, the relay's side timed out while
// the machine slept), so the core then lets go of the spare and the idle
// relayed connections and asks the relay again (RelayClient::networkChanged).
//
// Each operating system has a source of its own (NetworkWatch_linux.cpp:
// netlink; _win.cpp: the IP helper's change notifications and the power
// notification; _mac.cpp: the dynamic store and the system power messages,
// MacNetworkSource.h). Sources speak in bursts: one link coming up is a link
// message, two address messages and a few routes within milliseconds. A
// ChangeBurst makes of each burst one change, kSettle after its last message
// (at most kLongest after its first, so a link that keeps flapping is still
// reported), and never two changes less than kAtMostEvery apart.
//
// Sleep is seen on every system without a source too: a clock that runs
// through sleep (Linux CLOCK_BOOTTIME, Windows' tick count, macOS's
// continuous time) is compared every WakeClock::kEvery with one that stops
// while the machine sleeps; when the first has gained more than kGap on the
// second, the machine slept in between.
//
// A source that cannot be opened (an old system, Wine's stubs) is logged
// once and the core goes on without it: the relay's own failures still move
// the client on, only later.
//
// Threads: the io_context's single thread; sources post their messages to it.

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrix::core {

// What turns a stream of messages into changes. Pure, for tests: time comes
// from the caller.
class ChangeBurst {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kSettle{250};
    static constexpr std::chrono::milliseconds kLongest{1000};
    static constexpr std::chrono::milliseconds kAtMostEvery{500};

    // A message at `now`: when the change it belongs to is due.
    Clock::time_point noticed(Clock::time_point now);
    // True once, when a change is due at `now`; the burst is over then.
    bool due(Clock::time_point now);
    bool pending() const { return first_.has_value(); }

private:
    Clock::time_point dueTime() const;

    std::optional<Clock::time_point> first_;
    Clock::time_point last_{};
    std::optional<Clock::time_point> reported_;
};

// Whether the machine slept between two readings.
class WakeClock {
public:
    static constexpr std::chrono::seconds kEvery{2};
    static constexpr std::chrono::seconds kGap{3};

    struct Reading {
        std::chrono::nanoseconds throughSleep{0};  // runs while the machine sleeps
        std::chrono::nanoseconds awake{0};         // stops while it sleeps
    };
    // The system's two clocks now (per OS).
    static Reading read();

    // False for the first reading.
    bool slept(const Reading& now);

private:
    std::optional<Reading> last_;
};

// A source of one operating system. Its messages reach `notice` on the
// executor's thread; it stops when destroyed.
class NetworkSource {
public:
    using Notice = std::function<void(const std::string& what)>;
    virtual ~NetworkSource() = default;

    // The system's own; null, after a log line, when there is none.
    static std::unique_ptr<NetworkSource> open(const asio::any_io_executor& executor,
                                               Notice notice);
};

class NetworkWatch : public std::enable_shared_from_this<NetworkWatch> {
public:
    // `what` names the first message of the burst, for the log.
    using Changed = std::function<void(const std::string& what)>;
    using ReadClocks = std::function<WakeClock::Reading()>;

    // `changed` once a burst has settled; `began` at its first message, for
    // what must not wait for that (the spare, made on the network before).
    NetworkWatch(asio::any_io_executor executor, Changed changed, std::function<void()> began = {},
                 ReadClocks readClocks = WakeClock::read);
    // Opens the system's source and starts the sleep check.
    void start();
    // Starts the sleep check only, with `source` in place of the system's.
    void start(std::unique_ptr<NetworkSource> source);
    void stop();
    // A message of a source.
    void noticed(const std::string& what);

private:
    void checkSleep();
    void arm(ChangeBurst::Clock::time_point when);

    asio::any_io_executor executor_;
    Changed changed_;
    std::function<void()> began_;
    ReadClocks readClocks_;
    std::unique_ptr<NetworkSource> source_;
    asio::steady_timer settle_;
    asio::steady_timer sleepCheck_;
    ChangeBurst burst_;
    WakeClock wake_;
    std::string first_;
    bool stopped_ = false;
};

}  // namespace kestrix::core
