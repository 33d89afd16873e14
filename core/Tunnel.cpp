#include "core/Tunnel.h"

#include <asio/write.hpp>

namespace kestrix::core {

void Tunnel::start(asio::ip::tcp::socket client, asio::ip::tcp::socket server,
                   std::string firstBytes) {
    auto tunnel = std::make_shared<Tunnel>(std::move(client), std::move(server));
    tunnel->pump(tunnel->down_);
    if (firstBytes.empty()) {
        tunnel->pump(tunnel->up_);
        return;
    }
    tunnel->firstBytes_ = std::move(firstBytes);
    asio::async_write(tunnel->server_, asio::buffer(tunnel->firstBytes_),
                      [tunnel](const std::error_code& error, std::size_t) {
                          tunnel->firstBytes_.clear();
                          if (error) {
                              tunnel->close();
                          } else {
                              tunnel->pump(tunnel->up_);
                          }
                      });
}

Tunnel::Tunnel(asio::ip::tcp::socket client, asio::ip::tcp::socket server)
    : client_(std::move(client)), server_(std::move(server)) {}

void Tunnel::pump(Direction& direction) {
    direction.from->async_read_some(
        asio::buffer(direction.buffer),
        [self = shared_from_this(), &direction](const std::error_code& error, std::size_t n) {
            if (error == asio::error::eof) {
                std::error_code ignored;
                direction.to->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                direction.ended = true;
                if (self->up_.ended && self->down_.ended) {
                    self->close();
                }
            } else if (error) {
                self->close();
            } else {
                self->write(direction, n);
            }
        });
}

void Tunnel::write(Direction& direction, std::size_t bytes) {
    asio::async_write(
        *direction.to, asio::buffer(direction.buffer.data(), bytes),
        [self = shared_from_this(), &direction](const std::error_code& error, std::size_t) {
            if (error) {
                self->close();
            } else {
                self->pump(direction);
            }
        });
}

void Tunnel::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    std::error_code ignored;
    client_.close(ignored);
    server_.close(ignored);
}

}  // namespace kestrix::core
