#pragma once

// How the relay answers, as the core's own connections to it find it, told
// to the client on standard output in the lines of src/server/RelayLine.h.
// Every attempt to reach the relay counts: a TLS connection to it made or
// not made in time (a client's, the spare's, a UDP association's), and the
// verdict of a DeviceCheck.
//
// The relay is up from its first working connection. Before that, its first
// failure makes it down: the spare that the core makes ready as it starts is
// the first handshake, so a relay that answers ping but not TLS shows within
// seconds, with no client traffic at all. Once up, it is down after
// kFailuresInARow failures with no working connection between them, or after
// kFailuresInWindow failures within kWindow (a relay that fails every other
// connection carries too little); one failure alone is a hiccup, which the
// core puts to the test at once with a connection of its own (doubtful()),
// so that a relay that died is down after one client's failure. A relay
// that does not know the device is down at once and for the rest of the
// core's life: its handshakes go on succeeding, but nothing it is asked for
// reaches the destination, and only a registration, which comes with a new
// core, changes that.
//
// A change of state is written at once. While down, the line is written
// again when connections keep failing, at most every kRepeatEvery, for a
// reader that came late; while up, working connections write nothing more.
//
// Threads: the io_context's single thread.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/settings/Clock.h"

namespace kestrix::core {

class RelayHealth {
public:
    enum class Failure { Unreachable, TlsFailed, TlsTimeout, UnknownDevice };

    static constexpr int kFailuresInARow = 2;
    static constexpr int kFailuresInWindow = 4;
    static constexpr std::chrono::seconds kWindow{20};
    static constexpr std::chrono::seconds kRepeatEvery{5};

    // `write` gets each line without its line feed.
    using Write = std::function<void(const std::string& line)>;
    explicit RelayHealth(Write write, std::shared_ptr<const Clock> clock = Clock::wall());

    void succeeded();
    void failed(Failure failure);
    // Up, with a failure since the last connection that worked: one more
    // attempt tells a hiccup from a relay that is gone.
    bool doubtful() const { return state_ == State::Up && inARow_ > 0; }

    // The network changed (NetworkWatch): the line that says so, and what
    // the relay's connections found before counts no more, so the next
    // outcome is written at once, whatever it is. A device the relay does
    // not know stays unknown.
    void networkChanged();

    // Writes to standard output and flushes: the client reads the lines as
    // they come.
    static void toStandardOutput(const std::string& line);

private:
    enum class State { Unknown, Up, Down };
    void become(State state, const std::string& reason);

    Write write_;
    std::shared_ptr<const Clock> clock_;
    State state_ = State::Unknown;
    bool deviceUnknown_ = false;
    int inARow_ = 0;
    std::deque<Clock::time_point> failures_;  // within kWindow, while up
    std::optional<Clock::time_point> written_;
};

}  // namespace kestrix::core
