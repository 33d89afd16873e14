#pragma once

// A TLS connection to the relay made ready before a client needs it. A new
// relayed connection otherwise waits for TCP and the TLS handshake with
// the relay; with a spare in hand it only sends its request. One spare is
// prepared whenever a relayed connection starts, so a burst of connections
// (a page and its parts) finds one each; a spare nobody takes is closed
// after kLife, before a relay's own time limit for the request, and is not
// replaced until connections come again. Its handshake counts towards the
// relay's health like any other (RelayDial): the one the core makes ready
// as it starts tells how the relay answers before any client comes.
//
// Threads: the io_context's single thread.

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "core/Tunnel.h"

namespace kestrix::core {

class RelayClient;
class RelayDial;

class SpareConnection : public std::enable_shared_from_this<SpareConnection> {
public:
    static constexpr std::chrono::seconds kLife{2};

    SpareConnection(asio::any_io_executor executor, RelayClient& relay);
    // Starts making a spare unless one is ready or on its way.
    void prepare();
    // The ready spare, if there is one and the relay has not closed it.
    std::unique_ptr<TlsStream> take();
    // For the handlers' guard.
    void fail() { drop(); }
    // Closes the spare, or stops the one on its way, uncounted.
    void drop();

private:
    enum class State { Idle, Preparing, Ready };
    asio::any_io_executor executor_;
    RelayClient& relay_;
    std::shared_ptr<RelayDial> dial_;
    asio::steady_timer life_;
    std::unique_ptr<TlsStream> stream_;
    State state_ = State::Idle;
};

}  // namespace kestrix::core
