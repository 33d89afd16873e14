#pragma once

// The local port: accepts clients and gives each its ClientSession. Any
// number of connections share the one io_context thread.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <string>

#include "core/Limits.h"
#include "core/RelayClient.h"
#include "core/Router.h"

namespace kestrix::core {

class ProxyServer {
public:
    ProxyServer(asio::io_context& io, const Router& router, RelayClient& relay,
                const Limits& limits);

    // Throws std::system_error, e.g. when the port is in use.
    void listen(const std::string& address, std::uint16_t port);
    std::uint16_t port() const;
    void start();

private:
    void accept();

    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer pause_;
    const Router& router_;
    RelayClient& relay_;
    Limits limits_;
    std::uint64_t accepted_ = 0;
};

}  // namespace kestrix::core
