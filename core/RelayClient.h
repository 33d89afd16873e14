#pragma once

// What every connection to the relay shares: the relay's address, the
// device's password (as the hash the trojan protocol sends) and the TLS
// client context, whose hello is TlsHello's. The relay's certificate must
// chain to the CA bundle beside the geo data files (CoreConfig::caBundle)
// and name the relay host ("ssl"."sni" when set, else "remote_addr");
// verification is never switched off.
//
// Its context keeps the latest TLS 1.3 session tickets the relay gave
// (kTickets of them; each one resumes one handshake, as TLS 1.3 wants), so
// that a new connection resumes a session rather than making a full
// handshake: one signature and certificate chain less for the relay to
// send, and for the core to verify.
//
// It also keeps the relay's warning line to one every kWarnEvery, starts a
// DeviceCheck when an answer looks like the relay's web site's, and keeps
// the relay's health, which the client reads (RelayHealth).
//
// Threads: the io_context's single thread.

#include <asio/ssl/context.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/CoreConfig.h"
#include "core/RelayDial.h"
#include "core/RelayHealth.h"
#include "core/SpareConnection.h"
#include "core/Target.h"
#include "core/TrojanWire.h"
#include "core/Tunnel.h"

namespace kestrix::core {

class RelayClient {
public:
    // Throws ConfigError when the CA bundle cannot be read. The health
    // lines go to `write`.
    explicit RelayClient(const CoreConfig& config,
                         RelayHealth::Write write = RelayHealth::toStandardOutput);
    ~RelayClient();
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    // A TLS stream set up to verify the relay, not yet connected.
    std::unique_ptr<TlsStream> newStream(const asio::any_io_executor& executor);
    // Sets `ssl` up to resume the latest session the relay gave, if one is
    // kept and still valid; it is used up then. Called just before the
    // handshake, so that the ticket is the freshest.
    void resume(SSL* ssl);
    static constexpr std::size_t kTickets = 8;
    // The trojan request for `target`.
    std::string request(trojan::Command command, const Target& target) const;

    static constexpr std::chrono::seconds kWarnEvery{5};
    // A relay that is down fails every connection: one line every few
    // seconds says so without flooding the log.
    void warn(const std::string& text);
    // The first bytes a relayed connection got back. An HTTP 400 answer is
    // what a relay's web site says to a request it was handed for an
    // unknown password; it starts a DeviceCheck, at most one every
    // kWarnEvery.
    void answered(std::string_view firstBytes, const asio::any_io_executor& executor);

    // A verified connection to the relay for a relayed connection, given to
    // `done` (SpareConnection::dial: a spare when one is ready or on its
    // way); the dial returned cancels it.
    std::shared_ptr<RelayDial> dial(const asio::any_io_executor& executor, RelayDial::Done done);
    // Makes the first spare ready, whose handshake tells the relay's health
    // before any client comes.
    void probe(const asio::any_io_executor& executor);

    // A relayed connection under way, for networkChanged().
    void carrying(const std::shared_ptr<Tunnel<TcpSocket, TlsStream>>& tunnel);
    // After a change of the network (NetworkWatch): the spare and every
    // relayed connection quiet for kQuietBeforeDrop are let go (one that
    // carries data is left to go on or fail by itself), the health starts
    // afresh and a new spare asks the relay, whose answer is written at once.
    static constexpr std::chrono::milliseconds kQuietBeforeDrop{1000};
    void networkChanged(const asio::any_io_executor& executor);
    // At the first sign of a change: the spare goes at once, so that a
    // connection that comes before the change has settled is made anew.
    void networkChanging();
    // How many changes so far: a dial begun before the latest one fails
    // without counting against the relay (RelayDial).
    std::uint64_t networkChanges() const { return networkChanges_; }
    // Within kSettling of the latest sign of a change, a machine with no
    // route to the relay is taken for one whose network is still on its way
    // (Wi-Fi that associates a few seconds after a wake): its failures count
    // for nothing, so that the client does not run through every node while
    // the machine itself is offline. The next change asks the relay again.
    static constexpr std::chrono::seconds kSettling{10};
    bool settling() const {
        return lastChange_ && std::chrono::steady_clock::now() - *lastChange_ < kSettling;
    }

    RelayHealth& health() { return health_; }
    // After a failed attempt: while the health is doubtful, one connection
    // of the core's own settles it (and is closed again).
    void confirm(const asio::any_io_executor& executor);
    // A TLS handshake with the relay has just finished; when the latest did.
    void handshook() { lastHandshake_ = std::chrono::steady_clock::now(); }
    std::optional<std::chrono::steady_clock::time_point> lastHandshake() const {
        return lastHandshake_;
    }

private:
    static int keepSession(SSL* ssl, SSL_SESSION* session);

    std::string host_;
    std::uint16_t port_;
    std::string serverName_;
    std::string passwordHash_;
    asio::ssl::context context_;
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> lastWarning_;
    std::optional<Clock::time_point> lastCheck_;
    std::shared_ptr<SpareConnection> spare_;
    std::vector<std::weak_ptr<Tunnel<TcpSocket, TlsStream>>> tunnels_;
    RelayHealth health_;
    std::optional<std::chrono::steady_clock::time_point> lastHandshake_;
    bool confirming_ = false;
    std::uint64_t networkChanges_ = 0;
    std::optional<std::chrono::steady_clock::time_point> lastChange_;
    std::deque<SSL_SESSION*> sessions_;  // oldest first; each holds a reference
};

}  // namespace kestrix::core
