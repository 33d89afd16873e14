#pragma once

// One connection to the relay: the TLS handshake, the trojan request
// (core/TrojanWire.h), the device check, then a tunnel to the destination.
// The request must arrive within kSetupLimit.
//
// As a trojan server does, the relay never answers the request: a request
// whose password hash names no registered device, or bytes that are no
// request at all, go to the fallback site with every byte received, and
// the client sees that site's answer. A destination that cannot be reached
// closes the connection.
//
// Only loopback destinations are carried: this relay is a stand-in for
// local runs and tests and never sends traffic off the machine. A request
// for any other destination closes the connection. Nothing is looked up:
// the host name `origin` (see Relay.h) is taken for 127.0.0.1, "localhost"
// and names below ".localhost" for loopback, and any other name is refused.
//
// Threads: the relay's own thread.

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/TrojanWire.h"
#include "core/Tunnel.h"
#include "tools/devservice/ConsoleLog.h"
#include "tools/devservice/ServiceStore.h"

namespace kestrix::devservice {

class RelayConnection : public std::enable_shared_from_this<RelayConnection> {
public:
    static constexpr std::chrono::seconds kSetupLimit{20};
    static constexpr std::chrono::minutes kIdleLimit{5};

    RelayConnection(asio::ip::tcp::socket socket, asio::ssl::context& tls,
                    const ServiceStore& store, ConsoleLog& console,
                    asio::ip::tcp::endpoint fallback, const std::string& origin);
    void start();
    // For the handlers' guard: closes the connection.
    void fail() { close(); }

private:
    void readRequest();
    void checkRequest();
    void toFallback();
    void connect(const std::vector<asio::ip::tcp::endpoint>& endpoints);
    // Hands both connections to a tunnel that sends `firstBytes` on first.
    void carry(std::string firstBytes);
    void close();

    std::unique_ptr<core::TlsStream> stream_;
    const ServiceStore& store_;
    ConsoleLog& console_;
    asio::ip::tcp::endpoint fallback_;
    const std::string origin_;
    asio::steady_timer timer_;
    std::unique_ptr<asio::ip::tcp::socket> destination_;
    std::array<char, 2048> chunk_{};
    std::string in_;
    trojan::RequestParse request_;
    bool finished_ = false;
};

}  // namespace kestrix::devservice
