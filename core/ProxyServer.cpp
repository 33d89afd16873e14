#include "core/ProxyServer.h"

#include <spdlog/spdlog.h>

#include <memory>

#include "core/ClientSession.h"

namespace kestrix::core {

ProxyServer::ProxyServer(asio::io_context& io, const Router& router, RelayClient& relay,
                         const Limits& limits)
    : acceptor_(io), pause_(io), router_(router), relay_(relay), limits_(limits) {}

void ProxyServer::listen(const std::string& address, std::uint16_t port) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), port);
    acceptor_.open(endpoint.protocol());
#ifndef _WIN32
    // Lets a restarted core take the port while old connections linger in
    // TIME_WAIT; a second listener is still refused. On Windows the option
    // would let this core share a port that another program listens on.
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
#endif
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
}

std::uint16_t ProxyServer::port() const {
    return acceptor_.local_endpoint().port();
}

void ProxyServer::start() {
    accept();
}

void ProxyServer::accept() {
    acceptor_.async_accept([this](const std::error_code& error, asio::ip::tcp::socket client) {
        if (error == asio::error::operation_aborted) {
            return;
        }
        if (error) {
            // Out of file descriptors, most likely: wait a little rather
            // than spin on the same error.
            spdlog::warn("cannot accept a connection: {}", error.message());
            pause_.expires_after(std::chrono::milliseconds(100));
            pause_.async_wait([this](const std::error_code& error) {
                if (!error) {
                    accept();
                }
            });
            return;
        }
        // Whatever befalls one connection, the port goes on accepting.
        try {
            std::make_shared<ClientSession>(std::move(client), router_, relay_, limits_,
                                            ++accepted_)
                ->start();
        } catch (const std::exception& failure) {
            spdlog::error("cannot serve a connection: {}", failure.what());
        }
        accept();
    });
}

}  // namespace kestrix::core
