#pragma once

// One connection to the relay: the TLS handshake, the opening of the relay
// protocol (core/RelayWire.h), the device check, the connection to the
// destination, the status byte, then a framed tunnel. Set-up must finish
// within kSetupLimit.
//
// Only loopback destinations are carried: this relay is a stand-in for
// local runs and tests and never sends traffic off the machine. Any other
// destination gets status NotAllowed.
//
// Threads: the relay's own thread.

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/FramedTunnel.h"
#include "core/RelayWire.h"
#include "tools/devservice/ConsoleLog.h"
#include "tools/devservice/ServiceStore.h"

namespace kestrix::devservice {

class RelayConnection : public std::enable_shared_from_this<RelayConnection> {
public:
    static constexpr std::chrono::seconds kSetupLimit{20};
    static constexpr std::chrono::minutes kIdleLimit{5};

    RelayConnection(asio::ip::tcp::socket socket, asio::ssl::context& tls,
                    const ServiceStore& store, ConsoleLog& console);
    void start();
    // For the handlers' guard: closes the connection.
    void fail() { close(); }

private:
    void readOpening();
    void checkOpening();
    void connect(const asio::ip::tcp::resolver::results_type& endpoints);
    // Sends `status`; a tunnel follows Connected, the end anything else.
    void answer(relay::Status status);
    void close();

    std::unique_ptr<relay::TlsStream> stream_;
    const ServiceStore& store_;
    ConsoleLog& console_;
    asio::steady_timer timer_;
    asio::ip::tcp::resolver resolver_;
    asio::ip::tcp::socket destination_;
    std::array<char, 512> chunk_{};
    std::string in_;
    relay::Opening opening_;
    unsigned char status_ = 0;
    bool finished_ = false;
};

}  // namespace kestrix::devservice
