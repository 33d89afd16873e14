#pragma once

// One SOCKS5 UDP ASSOCIATE: a UDP port of its own on the local address,
// where the client sends datagrams with the SOCKS5 UDP header. Each is
// routed by its destination like a connection: blocked ones are dropped,
// direct ones leave from a UDP socket of the core's, and the rest go
// through the relay as trojan UDP (one TLS connection for the whole
// association, opened with the first such datagram). Answers come back to
// the client with the header naming where they came from.
//
// Only the client may use the port. When its request names an endpoint
// (its own address, or 0.0.0.0 / :: for "the address of the control
// connection", with a port or 0 for any), the first datagram that fits fixes
// the client's endpoint; a named address other than the control
// connection's counts as unspecified. Datagrams from anywhere else are
// dropped.
//
// Direct datagrams leave from sockets bound as narrowly as their
// destination allows: loopback destinations from a loopback address, others
// from the wildcard address (the route picks the interface). Only answers
// from endpoints the client has sent to reach the client: a stranger that
// finds the port is not heard.
//
// A datagram to a name waits on one look-up of that name (Resolver); the
// bytes waiting are bounded per association (kMaxWaitingBytes) and for the
// whole core (kMaxWaitingBytesInAll). Beyond them datagrams are dropped and
// counted, with a warning at most every kWarnEvery.
//
// The association ends with its control connection, when the relay
// connection fails, or after kIdle (or the core's idle limit, if shorter)
// with no datagram either way. Datagrams for the relay wait in a bounded
// queue while the relay is slow; beyond it they are dropped, as UDP allows.
// Receive buffers are the thread's, not the association's: an association
// holds memory only for what waits.
//
// Threads: the io_context's single thread.

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/IdleWatch.h"
#include "core/Limits.h"
#include "core/RelayClient.h"
#include "core/RelayDial.h"
#include "core/Router.h"
#include "core/Target.h"
#include "core/Tunnel.h"

namespace kestrix::core {

class UdpAssociation : public std::enable_shared_from_this<UdpAssociation> {
public:
    static constexpr std::size_t kMaxQueuedBytes = 256 * 1024;
    static constexpr std::size_t kMaxWaitingBytes = 256 * 1024;
    static constexpr std::size_t kMaxWaitingBytesInAll = 4 * 1024 * 1024;
    static constexpr std::chrono::seconds kIdle{60};
    static constexpr std::chrono::seconds kWarnEvery{5};
    // How many endpoints an association remembers sending to.
    static constexpr std::size_t kMaxSentTo = 4096;

    // `requested`: the endpoint the client named in its UDP ASSOCIATE.
    UdpAssociation(asio::ip::tcp::socket control, const Target& requested, const Router& router,
                   RelayClient& relay, const Limits& limits, std::uint64_t number);
    // Binds the UDP port, tells the client where it is, and serves.
    void start();

    // For the handlers' guard and the idle watch: both end the association.
    void fail() { close(); }
    void idle() { close(); }

private:
    struct Waiting {
        std::uint16_t port;
        std::string payload;
    };

    void reply(std::string bytes, bool serve);
    void watchControl();
    void receiveFromClient();
    void fromClient(const asio::ip::udp::endpoint& sender, std::string_view datagram);
    bool fromTheClient(const asio::ip::udp::endpoint& sender);
    void sendDirect(const Target& target, std::string_view payload);
    void resolved(const std::string& name, const std::error_code& error,
                  const asio::ip::address* address);
    void sendTo(const asio::ip::address& address, std::uint16_t port, std::string_view payload);
    void dropWaiting(std::size_t bytes);
    void receiveDirect(std::size_t slot);
    void sendToRelay(const Target& target, std::string_view payload);
    void openRelay();
    void writeRelay();
    void readRelay();
    void toClient(const Target& from, std::string_view payload);
    void close();

    asio::ip::tcp::socket control_;
    Target requested_;
    const Router& router_;
    RelayClient& relay_;
    std::chrono::milliseconds idleLimit_;
    std::uint64_t number_;
    asio::ip::udp::socket local_;
    // By destination: IPv4, IPv4 loopback, IPv6, IPv6 loopback; opened when
    // first used.
    std::array<std::unique_ptr<asio::ip::udp::socket>, 4> direct_;
    IdleWatch idle_;
    std::optional<asio::ip::udp::endpoint> client_;
    asio::ip::address expectedAddress_;
    std::uint16_t expectedPort_ = 0;  // 0: any
    std::set<asio::ip::udp::endpoint> sentTo_;
    std::deque<asio::ip::udp::endpoint> sentOrder_;
    std::map<std::string, std::vector<Waiting>> waiting_;  // by name being looked up
    std::size_t waitingBytes_ = 0;
    std::array<char, 64> controlBytes_{};
    std::string reply_;

    std::shared_ptr<RelayDial> relayDial_;  // until the relay is reached
    std::unique_ptr<TlsStream> relayStream_;
    bool relayReady_ = false;
    bool relayWriting_ = false;
    std::string relayQueued_;       // encoded datagrams not yet written
    std::string relayOut_;          // being written
    std::vector<char> relayChunk_;  // while the relay is open
    std::string relayIn_;
    bool closed_ = false;
};

}  // namespace kestrix::core
