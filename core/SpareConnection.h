#pragma once

// TLS connections to the relay made ready before a client needs them. A new
// relayed connection otherwise waits for TCP and the TLS handshake with the
// relay (two round trips); with a spare in hand it only sends its request
// (one). Every relayed connection takes one (dial): a ready spare at once,
// else the oldest spare still being made when it is likely to be ready
// before a dial started now would be (it has been going for less than the
// latest dial that worked took, and the latest did not fail: one that is
// overdue may hang at a relay that has just been mended), else a dial of
// its own; then spares are made again until kKeep are ready or on their
// way. A spare's dial has RelayDial's limit like any other. One would not
// do: back to back, a connection lasts one round trip and a spare takes two
// to make, so every second connection would find it unfinished
// (core/README.md has the figures). After a failed handshake only one is
// kept on its way, so a relay that is down gets no more attempts than the
// clients make.
//
// A spare nobody takes is closed after kLife, before a relay's own time
// limit for the request, and is not replaced until connections come again;
// the session tickets the relay sent on it are read first, for the next
// connection to resume with.
// Its handshake counts towards the relay's health like any other
// (RelayDial): the one the core makes ready as it starts (prepare) tells
// how the relay answers before any client comes.
//
// Threads: the io_context's single thread.

#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "core/RelayDial.h"
#include "core/Tunnel.h"

namespace kestrix::core {

class RelayClient;

class SpareConnection : public std::enable_shared_from_this<SpareConnection> {
public:
    static constexpr std::chrono::seconds kLife{2};
    static constexpr std::size_t kKeep = 2;
    // How long a spare nobody took is read before it is closed.
    static constexpr std::chrono::milliseconds kReading{100};

    SpareConnection(asio::any_io_executor executor, RelayClient& relay);
    // Starts making a spare unless one is ready or on its way.
    void prepare();
    // A verified connection for a relayed connection, to `done`; the dial
    // returned cancels it.
    std::shared_ptr<RelayDial> dial(RelayDial::Done done);
    // Closes every spare, ready or on its way.
    void drop();
    // For the handlers' guard.
    void fail() { drop(); }

private:
    struct Spare {
        explicit Spare(const asio::any_io_executor& executor) : life(executor) {}
        std::shared_ptr<RelayDial> dial;    // while it is being made
        std::unique_ptr<TlsStream> stream;  // once it is ready
        asio::steady_timer life;
        std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    };

    void make();
    void refill();
    // Closes a spare that nobody took, once the tickets on it are read.
    void retire(const std::shared_ptr<Spare>& spare);
    void remove(const std::shared_ptr<Spare>& spare);

    asio::any_io_executor executor_;
    RelayClient& relay_;
    std::vector<std::shared_ptr<Spare>> spares_;  // oldest first
    bool failed_ = false;                         // the latest spare's handshake failed
    // How long the latest dial that worked took; none yet: zero.
    std::chrono::steady_clock::duration took_{};
};

}  // namespace kestrix::core
