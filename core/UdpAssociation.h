#pragma once

// One SOCKS5 UDP ASSOCIATE: a UDP port of its own on the local address,
// where the client sends datagrams with the SOCKS5 UDP header. Each is
// routed by its destination like a connection: blocked ones are dropped,
// direct ones leave from a UDP socket of the core's, and the rest go
// through the relay as trojan UDP (one TLS connection for the whole
// association, opened with the first such datagram). Answers come back to
// the client with the header naming where they came from.
//
// Only the client's own address may use the port: the first datagram from
// the address of the control connection fixes the client's endpoint, and
// datagrams from anywhere else are dropped. The association ends with its
// control connection, when the relay connection fails, or after the idle
// limit with no datagram either way. Datagrams for the relay wait in a
// bounded queue while the relay is slow; beyond it they are dropped, as UDP
// allows.
//
// Threads: the io_context's single thread.

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

    UdpAssociation(asio::ip::tcp::socket control, const Router& router, RelayClient& relay,
                   const Limits& limits, std::uint64_t number);
    // Binds the UDP port, tells the client where it is, and serves.
    void start();

    // For the handlers' guard and the idle watch: both end the association.
    void fail() { close(); }
    void idle() { close(); }

private:
    void reply(std::string bytes, bool serve);
    void watchControl();
    void receiveFromClient();
    void fromClient(std::size_t bytes);
    void sendDirect(const Target& target, std::string payload);
    void receiveDirect(asio::ip::udp::socket& socket);
    void sendToRelay(const Target& target, std::string_view payload);
    void openRelay();
    void writeRelay();
    void readRelay();
    void toClient(const Target& from, std::string_view payload);
    void close();

    asio::ip::tcp::socket control_;
    const Router& router_;
    RelayClient& relay_;
    std::chrono::milliseconds idleLimit_;
    std::uint64_t number_;
    asio::ip::udp::socket local_;
    asio::ip::udp::socket direct4_;
    asio::ip::udp::socket direct6_;
    asio::ip::udp::resolver resolver_;
    IdleWatch idle_;
    std::optional<asio::ip::udp::endpoint> client_;
    asio::ip::udp::endpoint sender_;
    std::array<char, 65536> fromClient_{};
    std::array<char, 65536> fromDirect4_{};
    std::array<char, 65536> fromDirect6_{};
    asio::ip::udp::endpoint direct4Sender_;
    asio::ip::udp::endpoint direct6Sender_;
    std::array<char, 64> controlBytes_{};
    std::string reply_;

    std::shared_ptr<RelayDial> relayDial_;  // until the relay is reached
    std::unique_ptr<TlsStream> relayStream_;
    bool relayReady_ = false;
    bool relayWriting_ = false;
    std::string relayQueued_;  // encoded datagrams not yet written
    std::string relayOut_;     // being written
    std::array<char, 65536> relayChunk_{};
    std::string relayIn_;
    bool closed_ = false;
};

}  // namespace kestrix::core
