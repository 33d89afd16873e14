#include "core/Outbound.h"

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "core/Guarded.h"
#include "core/Tunnel.h"

namespace kestrix::core {
namespace {

Outbound::Result fromStatus(relay::Status status) {
    switch (status) {
        case relay::Status::Connected:
            return Outbound::Result::Connected;
        case relay::Status::DeviceRefused:
            return Outbound::Result::DeviceRefused;
        case relay::Status::NotAllowed:
            return Outbound::Result::NotAllowed;
        case relay::Status::HostNotFound:
            return Outbound::Result::HostNotFound;
        case relay::Status::Unreachable:
            return Outbound::Result::Unreachable;
        case relay::Status::BadRequest:
            break;
    }
    return Outbound::Result::RelayFailed;
}

}  // namespace

Outbound::Outbound(asio::any_io_executor executor, RelayClient& relay)
    : executor_(executor), relay_(relay), resolver_(executor), socket_(executor) {}

void Outbound::finish(Result result, const std::string& detail) {
    if (auto done = std::exchange(done_, nullptr)) {
        done(result, detail);
    }
}

void Outbound::fail() {
    auto done = std::exchange(done_, nullptr);
    cancel();
    if (done) {
        done(Result::RelayFailed, "the way out failed");
    }
}

void Outbound::cancel() {
    done_ = nullptr;
    resolver_.cancel();
    std::error_code ignored;
    socket_.close(ignored);
    if (stream_) {
        stream_->lowest_layer().close(ignored);
    }
}

void Outbound::direct(const Target& target, Done done) {
    done_ = std::move(done);
    auto self = shared_from_this();
    resolver_.async_resolve(
        target.host, std::to_string(target.port),
        guarded(self, [self](const std::error_code& error,
                             const asio::ip::tcp::resolver::results_type& endpoints) {
            if (!self->done_) {
                return;
            }
            if (error) {
                self->finish(Result::HostNotFound, error.message());
                return;
            }
            asio::async_connect(
                self->socket_, endpoints,
                guarded(self, [self](const std::error_code& error, const asio::ip::tcp::endpoint&) {
                    if (!self->done_) {
                        return;
                    }
                    if (error) {
                        self->finish(Result::Unreachable, error.message());
                        return;
                    }
                    std::error_code ignored;
                    self->socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
                    self->finish(Result::Connected, "");
                }));
        }));
}

void Outbound::viaRelay(const Target& target, Done done) {
    done_ = std::move(done);
    opening_ = relay_.opening(target);
    stream_ = relay_.newStream(executor_);
    auto self = shared_from_this();
    resolver_.async_resolve(
        relay_.host(), std::to_string(relay_.port()),
        guarded(self, [self](const std::error_code& error,
                             const asio::ip::tcp::resolver::results_type& endpoints) {
            if (self->stillWanted(error, "cannot resolve the relay: ")) {
                self->connectRelay(endpoints);
            }
        }));
}

bool Outbound::stillWanted(const std::error_code& error, const std::string& failure) {
    if (!done_) {
        return false;
    }
    if (error) {
        finish(Result::RelayFailed, failure + error.message());
        return false;
    }
    return true;
}

void Outbound::connectRelay(const asio::ip::tcp::resolver::results_type& endpoints) {
    auto self = shared_from_this();
    asio::async_connect(
        stream_->lowest_layer(), endpoints,
        guarded(self, [self](const std::error_code& error, const asio::ip::tcp::endpoint&) {
            if (self->stillWanted(error, "cannot connect to the relay: ")) {
                std::error_code ignored;
                self->stream_->lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
                self->handshake();
            }
        }));
}

void Outbound::handshake() {
    auto self = shared_from_this();
    stream_->async_handshake(asio::ssl::stream_base::client,
                             guarded(self, [self](const std::error_code& error) {
                                 if (self->stillWanted(error, "TLS with the relay failed: ")) {
                                     self->sendOpening();
                                 }
                             }));
}

void Outbound::sendOpening() {
    auto self = shared_from_this();
    asio::async_write(*stream_, asio::buffer(opening_),
                      guarded(self, [self](const std::error_code& error, std::size_t) {
                          if (self->stillWanted(error, "the relay connection failed: ")) {
                              self->readStatus();
                          }
                      }));
}

void Outbound::readStatus() {
    auto self = shared_from_this();
    asio::async_read(*stream_, asio::buffer(&status_, 1),
                     guarded(self, [self](const std::error_code& error, std::size_t) {
                         if (self->stillWanted(error, "the relay did not answer: ")) {
                             const auto status = static_cast<relay::Status>(self->status_);
                             self->finish(fromStatus(status), relay::statusText(status));
                         }
                     }));
}

void Outbound::carry(asio::ip::tcp::socket client, std::string firstBytes,
                     std::chrono::milliseconds idleLimit,
                     std::unique_ptr<relay::MessageEnd> oneMessage) {
    if (stream_) {
        relay::FramedTunnel::start(std::move(client), std::move(stream_), std::move(firstBytes),
                                   idleLimit, std::move(oneMessage));
    } else {
        Tunnel::start(std::move(client), std::move(socket_), std::move(firstBytes), idleLimit,
                      std::move(oneMessage));
    }
}

}  // namespace kestrix::core
