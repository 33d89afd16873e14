#include "core/ProxyServer.h"

#include <spdlog/spdlog.h>

#include <memory>

#include "core/ClientSession.h"

namespace kestrix::core {

ProxyServer::ProxyServer(asio::io_context& io, const Router& router, RelayClient& relay,
                         const Limits& limits)
    : acceptor_(io),
      pause_(io),
      router_(router),
      relay_(relay),
      limits_(limits),
      seats_(limits.sessions) {}

void ProxyServer::Warning::note(const std::string& text) {
    ++unwritten;
    const auto now = std::chrono::steady_clock::now();
    if (last != std::chrono::steady_clock::time_point{} && now - last < kWarnEvery) {
        return;
    }
    if (unwritten == 1) {
        spdlog::warn("{}", text);
    } else {
        spdlog::warn("{} ({} times since the last such line)", text, unwritten);
    }
    last = now;
    unwritten = 0;
}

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
            acceptFailed_.note("cannot accept a connection: " + error.message());
            // Out of descriptors, most likely: a connection that has not
            // sent its request gives one back at once; else wait a little
            // rather than spin on the same error.
            if (evictOne()) {
                accept();
                return;
            }
            pause_.expires_after(kAcceptPause);
            pause_.async_wait([this](const std::error_code& error) {
                if (!error) {
                    accept();
                }
            });
            return;
        }
        serve(std::move(client));
        accept();
    });
}

void ProxyServer::serve(asio::ip::tcp::socket client) {
    auto seat = seats_.take();
    if (!seat && evictOne()) {
        seat = seats_.take();
    }
    if (!seat) {
        // Answering would take reading the request, which holds a
        // descriptor and memory for each client the core cannot serve.
        refused_.note("refused a connection: all " + std::to_string(seats_.count()) +
                      " sessions are in use");
        std::error_code ignored;
        client.close(ignored);
        return;
    }
    // Whatever befalls one connection, the port goes on accepting.
    try {
        auto session = std::make_shared<ClientSession>(std::move(client), router_, relay_, limits_,
                                                       seats_, std::move(seat), ++accepted_);
        settingUp_.push_back(session);
        session->start();
    } catch (const std::exception& failure) {
        spdlog::error("cannot serve a connection: {}", failure.what());
    }
    // Those done with their request leave the list from its front, and all
    // of them once it is twice the seats: the list stays short.
    while (!settingUp_.empty()) {
        const auto front = settingUp_.front().lock();
        if (front && front->waitingForRequest()) {
            break;
        }
        settingUp_.pop_front();
    }
    if (settingUp_.size() > 2 * seats_.count()) {
        settingUp_.remove_if([](const std::weak_ptr<ClientSession>& entry) {
            const auto session = entry.lock();
            return !session || !session->waitingForRequest();
        });
    }
}

bool ProxyServer::evictOne() {
    while (!settingUp_.empty()) {
        const auto session = settingUp_.front().lock();
        settingUp_.pop_front();
        if (session && session->waitingForRequest()) {
            session->evict();
            return true;
        }
    }
    return false;
}

}  // namespace kestrix::core
