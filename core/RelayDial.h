#pragma once

// One TLS connection to the relay, from the look-up of its address to a
// verified handshake: what a client connection, the spare and a UDP
// association each need. Once the address is known, the TCP connection and
// the TLS handshake together must finish within kLimit: a relay that takes
// the connection and never finishes TLS (its port open, its TLS blocked on
// the way) is given up then, as one that is down. While other handshakes
// with the relay finish, the limit runs from the latest of them instead: a
// burst of connections waits its turn at a relay that answers (and at the
// core's own thread), rather than failing for the time it queued. The
// outcome counts towards the relay's health (RelayClient::health), unless
// cancelled; a failure of a dial begun before a change of the network does
// not (RelayClient::networkChanged), nor one for want of any route while
// the network settles (RelayClient::settling). The handshake resumes a TLS
// session of an earlier connection when the relay gave one
// (RelayClient::resume).
//
// Threads: the handlers run on the executor given; cancel() must be called
// there too.

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Tunnel.h"

namespace kestrix::core {

class RelayClient;

class RelayDial : public std::enable_shared_from_this<RelayDial> {
public:
    // A handshake takes a round trip or two; this leaves room for a lost
    // packet on a slow link and still finds a dead relay within seconds.
    static constexpr std::chrono::seconds kLimit{3};

    // `stream` is the verified connection, or null; then `failure` says
    // what failed, for the log.
    using Done = std::function<void(std::unique_ptr<TlsStream> stream, const std::string& failure)>;

    RelayDial(asio::any_io_executor executor, RelayClient& relay);
    void start(Done done);
    // Hands `stream`, a connection made ready before (SpareConnection), to
    // `done` soon after, on the executor, as a dial that has succeeded.
    void hand(std::unique_ptr<TlsStream> stream, Done done);
    // The outcome of a dial under way goes to `done` instead of the one it
    // was started with: a spare being made, taken by a connection that
    // would otherwise start from nothing.
    void handOver(Done done) { done_ = std::move(done); }
    // Stops whatever is under way; `done` is not called, and nothing counts.
    void cancel();
    // For the handlers' guard: a failure that counts for nothing.
    void fail();

private:
    void connect(const std::vector<asio::ip::tcp::endpoint>& endpoints);
    void waitForLimit();
    void handshake();
    // False when cancelled or over; otherwise, with `error`, reports the
    // failure and ends.
    bool going(const std::error_code& error, const char* what);
    void finish(std::unique_ptr<TlsStream> stream, const std::string& failure);

    asio::any_io_executor executor_;
    RelayClient& relay_;
    asio::steady_timer limit_;
    std::unique_ptr<TlsStream> stream_;
    Done done_;
    std::chrono::steady_clock::time_point started_;
    bool connected_ = false;  // TCP is up: a time-out now is TLS's
    bool timedOut_ = false;
    std::uint64_t networkChanges_ = 0;  // the relay's count at start()
};

}  // namespace kestrix::core
