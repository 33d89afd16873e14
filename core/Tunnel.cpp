#include "core/Tunnel.h"

#include <asio/write.hpp>

#include "core/Guarded.h"

namespace kestrix::core {

void Tunnel::start(asio::ip::tcp::socket client, asio::ip::tcp::socket server,
                   std::string firstBytes, std::chrono::milliseconds idleLimit,
                   std::unique_ptr<relay::MessageEnd> oneMessage) {
    auto tunnel =
        std::make_shared<Tunnel>(std::move(client), std::move(server), std::move(oneMessage));
    tunnel->idle_.start(tunnel, idleLimit);
    tunnel->pump(tunnel->down_);
    if (firstBytes.empty()) {
        tunnel->pump(tunnel->up_);
        return;
    }
    tunnel->firstBytes_ = std::move(firstBytes);
    asio::async_write(tunnel->server_, asio::buffer(tunnel->firstBytes_),
                      guarded(tunnel, [tunnel](const std::error_code& error, std::size_t) {
                          tunnel->firstBytes_.clear();
                          if (error) {
                              tunnel->close();
                          } else {
                              tunnel->pump(tunnel->up_);
                          }
                      }));
}

Tunnel::Tunnel(asio::ip::tcp::socket client, asio::ip::tcp::socket server,
               std::unique_ptr<relay::MessageEnd> oneMessage)
    : client_(std::move(client)),
      server_(std::move(server)),
      oneMessage_(std::move(oneMessage)),
      idle_(client_.get_executor()) {}

// With one message to carry, the client is not read once it has ended: what
// it sends after it is not for this destination.
void Tunnel::pump(Direction& direction) {
    if (&direction == &up_ && oneMessage_ && oneMessage_->ended()) {
        return;
    }
    auto self = shared_from_this();
    direction.from->async_read_some(
        asio::buffer(direction.buffer),
        guarded(self, [self, &direction](const std::error_code& error, std::size_t n) {
            if (error == asio::error::eof) {
                self->ended(direction);
            } else if (error) {
                self->close();
            } else {
                self->arrived(direction, n);
            }
        }));
}

void Tunnel::arrived(Direction& direction, std::size_t bytes) {
    idle_.touch();
    if (&direction == &up_ && oneMessage_) {
        const auto taken = oneMessage_->take(std::string_view(direction.buffer.data(), bytes));
        if (!taken) {
            close();
            return;
        }
        bytes = *taken;
    }
    write(direction, bytes);
}

void Tunnel::ended(Direction& direction) {
    // After one message, the answer's end is the end of the exchange.
    if (&direction == &down_ && oneMessage_) {
        close();
        return;
    }
    std::error_code ignored;
    direction.to->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    direction.ended = true;
    if (up_.ended && down_.ended) {
        close();
    }
}

void Tunnel::write(Direction& direction, std::size_t bytes) {
    auto self = shared_from_this();
    asio::async_write(*direction.to, asio::buffer(direction.buffer.data(), bytes),
                      guarded(self, [self, &direction](const std::error_code& error, std::size_t) {
                          if (error) {
                              self->close();
                          } else {
                              self->pump(direction);
                          }
                      }));
}

void Tunnel::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    idle_.stop();
    std::error_code ignored;
    client_.close(ignored);
    server_.close(ignored);
}

}  // namespace kestrix::core
