#include "tools/devservice/RelayConnection.h"

#include <asio/connect.hpp>
#include <asio/write.hpp>
#include <vector>

#include "core/Guarded.h"

namespace kestrix::devservice {
namespace {

using core::guarded;

// The longest opening: magic, 1 + 255 password bytes, type, 1 + 255 host
// bytes, port.
constexpr std::size_t kMaxOpeningBytes = 4 + 256 + 1 + 256 + 2;

}  // namespace

RelayConnection::RelayConnection(asio::ip::tcp::socket socket, asio::ssl::context& tls,
                                 const ServiceStore& store, ConsoleLog& console)
    : stream_(std::make_unique<relay::TlsStream>(std::move(socket), tls)),
      store_(store),
      console_(console),
      timer_(stream_->get_executor()),
      resolver_(stream_->get_executor()),
      destination_(stream_->get_executor()) {}

void RelayConnection::start() {
    std::error_code ignored;
    stream_->lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
    timer_.expires_after(kSetupLimit);
    auto self = shared_from_this();
    timer_.async_wait(guarded(self, [self](const std::error_code& error) {
        if (!error && !self->finished_) {
            self->close();
        }
    }));
    stream_->async_handshake(
        asio::ssl::stream_base::server, guarded(self, [self](const std::error_code& error) {
            if (self->finished_) {
                return;
            }
            if (error) {
                self->console_.note("relay: TLS handshake failed: " + error.message());
                self->close();
                return;
            }
            self->readOpening();
        }));
}

void RelayConnection::readOpening() {
    auto self = shared_from_this();
    stream_->async_read_some(
        asio::buffer(chunk_), guarded(self, [self](const std::error_code& error, std::size_t n) {
            if (self->finished_) {
                return;
            }
            if (error) {
                self->close();
                return;
            }
            self->in_.append(self->chunk_.data(), n);
            self->checkOpening();
        }));
}

void RelayConnection::checkOpening() {
    const auto parsed = relay::parseOpening(in_);
    using State = relay::OpeningParse::State;
    if (parsed.state == State::Incomplete && in_.size() < kMaxOpeningBytes) {
        readOpening();
        return;
    }
    // The core sends frames only after the status, so nothing may follow.
    if (parsed.state != State::Complete || parsed.consumed != in_.size()) {
        console_.note("relay: refused a connection that does not speak the relay protocol");
        answer(relay::Status::BadRequest);
        return;
    }
    opening_ = parsed.opening;
    in_.clear();
    if (!store_.isRelayDevice(opening_.password)) {
        console_.note("relay: refused a device that is not registered on a node");
        answer(relay::Status::DeviceRefused);
        return;
    }
    auto self = shared_from_this();
    resolver_.async_resolve(
        opening_.target.host, std::to_string(opening_.target.port),
        guarded(self, [self](const std::error_code& error,
                             const asio::ip::tcp::resolver::results_type& endpoints) {
            if (self->finished_) {
                return;
            }
            if (error) {
                self->answer(relay::Status::HostNotFound);
                return;
            }
            self->connect(endpoints);
        }));
}

void RelayConnection::connect(const asio::ip::tcp::resolver::results_type& endpoints) {
    std::vector<asio::ip::tcp::endpoint> loopback;
    for (const auto& entry : endpoints) {
        if (entry.endpoint().address().is_loopback()) {
            loopback.push_back(entry.endpoint());
        }
    }
    if (loopback.empty()) {
        console_.note("relay: refused " + opening_.target.text() + ": not a loopback address");
        answer(relay::Status::NotAllowed);
        return;
    }
    auto self = shared_from_this();
    asio::async_connect(
        destination_, loopback,
        guarded(self, [self](const std::error_code& error, const asio::ip::tcp::endpoint&) {
            if (self->finished_) {
                return;
            }
            if (error) {
                self->answer(relay::Status::Unreachable);
                return;
            }
            std::error_code ignored;
            self->destination_.set_option(asio::ip::tcp::no_delay(true), ignored);
            self->console_.note("relay: carrying a connection to " + self->opening_.target.text());
            self->answer(relay::Status::Connected);
        }));
}

void RelayConnection::answer(relay::Status status) {
    status_ = static_cast<unsigned char>(status);
    auto self = shared_from_this();
    asio::async_write(
        *stream_, asio::buffer(&status_, 1),
        guarded(self, [self, status](const std::error_code& error, std::size_t) {
            if (self->finished_) {
                return;
            }
            if (error || status != relay::Status::Connected) {
                self->close();
                return;
            }
            self->finished_ = true;
            self->timer_.cancel();
            relay::FramedTunnel::start(std::move(self->destination_), std::move(self->stream_), {},
                                       kIdleLimit);
        }));
}

void RelayConnection::close() {
    if (finished_) {
        return;
    }
    finished_ = true;
    timer_.cancel();
    resolver_.cancel();
    std::error_code ignored;
    destination_.close(ignored);
    stream_->lowest_layer().close(ignored);
}

}  // namespace kestrix::devservice
