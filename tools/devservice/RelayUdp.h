#pragma once

// A trojan UDP ASSOCIATE on the relay: datagrams from the TLS connection
// (core/TrojanWire.h) go out from a UDP socket of the relay's own, to
// loopback destinations only; answers go back on the TLS connection,
// naming where they came from. Writes to the TLS connection wait in a
// bounded queue; beyond it, answers are dropped, as UDP allows. The
// association ends with the TLS connection, on a malformed datagram, or
// after the idle limit with no datagram either way.
//
// Threads: the relay's own thread.

#include <array>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/IdleWatch.h"
#include "core/Target.h"
#include "core/Tunnel.h"
#include "tools/devservice/ConsoleLog.h"

namespace kestrix::devservice {

class RelayUdp : public std::enable_shared_from_this<RelayUdp> {
public:
    static constexpr std::size_t kMaxQueuedBytes = 256 * 1024;

    // `firstBytes`: what followed the request in the first reads.
    RelayUdp(std::unique_ptr<core::TlsStream> stream, std::string firstBytes, ConsoleLog& console);
    void start(std::chrono::milliseconds idleLimit);

    // For the handlers' guard and the idle watch: both end the association.
    void fail() { close(); }
    void idle() { close(); }

private:
    void takeDatagrams();
    void readStream();
    void send(const core::Target& target, std::string_view payload);
    void receive();
    void writeStream();
    void close();

    std::unique_ptr<core::TlsStream> stream_;
    ConsoleLog& console_;
    asio::ip::udp::socket socket_;
    core::IdleWatch idle_;
    std::string in_;
    std::array<char, 65536> chunk_{};
    std::array<char, 65536> answer_{};
    asio::ip::udp::endpoint sender_;
    std::string queued_;
    std::string writing_;
    bool refusedOnce_ = false;
    bool closed_ = false;
};

}  // namespace kestrix::devservice
