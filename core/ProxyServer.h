#pragma once

// The local port: accepts clients and gives each its ClientSession, as
// long as a seat is free (Limits::sessions). With none free, the oldest
// connection still waiting for its request is closed to seat the new one;
// with none of those either, the new one is closed at once. All the
// connections share the one io_context thread.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "core/Limits.h"
#include "core/RelayClient.h"
#include "core/Router.h"
#include "core/Seats.h"

namespace kestrix::core {

class ClientSession;

class ProxyServer {
public:
    ProxyServer(asio::io_context& io, const Router& router, RelayClient& relay,
                const Limits& limits);

    // Throws std::system_error, e.g. when the port is in use.
    void listen(const std::string& address, std::uint16_t port);
    std::uint16_t port() const;
    void start();

    // How often a warning of the same kind is written at most; the line
    // counts the times it stood for.
    static constexpr std::chrono::seconds kWarnEvery{5};
    // The wait before accepting again after accept failed (out of
    // descriptors, most likely).
    static constexpr std::chrono::milliseconds kAcceptPause{100};

private:
    // One line per kWarnEvery at most for each kind of trouble.
    struct Warning {
        std::chrono::steady_clock::time_point last{};
        std::uint64_t unwritten = 0;
        void note(const std::string& text);
    };

    void accept();
    void serve(asio::ip::tcp::socket client);
    // Closes the oldest connection still waiting for its request; false
    // when there is none.
    bool evictOne();

    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer pause_;
    const Router& router_;
    RelayClient& relay_;
    Limits limits_;
    Seats seats_;
    std::list<std::weak_ptr<ClientSession>> settingUp_;  // oldest first
    Warning acceptFailed_;
    Warning refused_;
    std::uint64_t accepted_ = 0;
};

}  // namespace kestrix::core
