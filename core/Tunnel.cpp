#include "core/Tunnel.h"

#include <asio/ssl/error.hpp>
#include <asio/write.hpp>
#include <type_traits>
#include <utility>

#include "core/Guarded.h"

namespace kestrix::core {
namespace {

TcpSocket::lowest_layer_type& socketOf(TcpSocket& socket) {
    return socket;
}
TcpSocket::lowest_layer_type& socketOf(TlsStream& stream) {
    return stream.lowest_layer();
}

void endSending(TcpSocket& socket) {
    std::error_code ignored;
    socket.shutdown(TcpSocket::shutdown_send, ignored);
}
void endSending(TlsStream&) {}

constexpr bool canEndSending(const TcpSocket&) {
    return true;
}
constexpr bool canEndSending(const TlsStream&) {
    return false;
}

// A TLS peer that closes its socket without a close_notify has still ended
// its side: trojan relays do so.
bool isEnd(const std::error_code& error) {
    return error == asio::error::eof || error == asio::ssl::error::stream_truncated;
}

}  // namespace

template <typename Client, typename Server>
std::shared_ptr<Tunnel<Client, Server>> Tunnel<Client, Server>::start(
    std::unique_ptr<Client> client, std::unique_ptr<Server> server, TunnelOptions options) {
    auto tunnel =
        std::make_shared<Tunnel>(std::move(client), std::move(server), std::move(options));
    tunnel->idle_.start(tunnel, tunnel->options_.idleLimit);
    tunnel->pump(tunnel->down_);
    if (tunnel->options_.firstBytes.empty()) {
        tunnel->pump(tunnel->up_);
    } else if (tunnel->options_.gatherClientFirst.count() > 0) {
        tunnel->gather();
    } else {
        tunnel->sendFirst();
    }
    return tunnel;
}

template <typename Client, typename Server>
Tunnel<Client, Server>::Tunnel(std::unique_ptr<Client> client, std::unique_ptr<Server> server,
                               TunnelOptions options)
    : client_(std::move(client)),
      server_(std::move(server)),
      options_(std::move(options)),
      gatherTimer_(socketOf(*client_).get_executor()),
      idle_(socketOf(*client_).get_executor()) {}

// The client's first bytes, when they come soon, join the first write: a
// relay reads its request from the connection's first TLS record, and one
// record for both saves a round of writes. Only a plain client is waited
// for this way.
template <typename Client, typename Server>
void Tunnel<Client, Server>::gather() {
    if constexpr (!std::is_same_v<Client, TcpSocket>) {
        sendFirst();
    } else {
        auto self = this->shared_from_this();
        gathering_ = true;
        gatherTimer_.expires_after(options_.gatherClientFirst);
        gatherTimer_.async_wait(guarded(self, [self](const std::error_code& error) {
            if (!error && !self->closed_ && std::exchange(self->gathering_, false)) {
                self->sendFirst();
            }
        }));
        client_->async_wait(
            TcpSocket::wait_read, guarded(self, [self](const std::error_code& error) {
                if (self->closed_ || !std::exchange(self->gathering_, false)) {
                    return;
                }
                self->gatherTimer_.cancel();
                std::error_code readError = error;
                std::size_t n = 0;
                if (!readError) {
                    n = self->client_->read_some(asio::buffer(self->up_.buffer), readError);
                }
                if (readError && !isEnd(readError)) {
                    self->close();
                    return;
                }
                self->idle_.touch();
                self->up_.carried += n;
                self->options_.firstBytes.append(self->up_.buffer.data(), n);
                self->up_.ended = isEnd(readError);
                self->sendFirst();
            }));
    }
}

template <typename Client, typename Server>
void Tunnel<Client, Server>::sendFirst() {
    auto self = this->shared_from_this();
    asio::async_write(*server_, asio::buffer(options_.firstBytes),
                      guarded(self, [self](const std::error_code& error, std::size_t) {
                          self->options_.firstBytes.clear();
                          self->options_.firstBytes.shrink_to_fit();
                          if (error) {
                              self->close();
                          } else if (self->up_.ended) {
                              self->up_.ended = false;
                              self->ended(self->up_);
                          } else {
                              self->pump(self->up_);
                          }
                      }));
}

// With one message to carry, the client is not read once it has ended: what
// it sends after it is not for this destination.
template <typename Client, typename Server>
template <typename From, typename To>
void Tunnel<Client, Server>::pump(Direction<From, To>& direction) {
    if (static_cast<void*>(&direction) == &up_ && options_.oneMessage &&
        options_.oneMessage->ended()) {
        return;
    }
    auto self = this->shared_from_this();
    direction.from->async_read_some(
        asio::buffer(direction.buffer),
        guarded(self, [self, &direction](const std::error_code& error, std::size_t n) {
            if (isEnd(error)) {
                self->ended(direction);
            } else if (error) {
                self->close();
            } else {
                self->arrived(direction, n);
            }
        }));
}

template <typename Client, typename Server>
template <typename From, typename To>
void Tunnel<Client, Server>::arrived(Direction<From, To>& direction, std::size_t bytes) {
    idle_.touch();
    if (static_cast<void*>(&direction) == &up_ && options_.oneMessage) {
        const auto taken =
            options_.oneMessage->take(std::string_view(direction.buffer.data(), bytes));
        if (!taken) {
            close();
            return;
        }
        bytes = *taken;
    }
    if (static_cast<void*>(&direction) == &down_ && direction.carried == 0 &&
        options_.firstAnswer) {
        options_.firstAnswer(std::string_view(direction.buffer.data(), bytes));
    }
    direction.carried += bytes;
    write(direction, bytes);
}

template <typename Client, typename Server>
template <typename From, typename To>
void Tunnel<Client, Server>::ended(Direction<From, To>& direction) {
    const bool isDown = static_cast<void*>(&direction) == &down_;
    if (isDown && direction.carried == 0 && !options_.answerWhenSilent.empty()) {
        auto self = this->shared_from_this();
        asio::async_write(
            *client_, asio::buffer(options_.answerWhenSilent),
            guarded(self, [self](const std::error_code&, std::size_t) { self->close(); }));
        return;
    }
    // After one message, the answer's end is the end of the exchange; and
    // so is the server's end when the client cannot be told of it (TLS).
    if (isDown && (options_.oneMessage || !canEndSending(*direction.to))) {
        close();
        return;
    }
    endSending(*direction.to);
    direction.ended = true;
    if (up_.ended && down_.ended) {
        close();
    }
}

template <typename Client, typename Server>
template <typename From, typename To>
void Tunnel<Client, Server>::write(Direction<From, To>& direction, std::size_t bytes) {
    auto self = this->shared_from_this();
    asio::async_write(*direction.to, asio::buffer(direction.buffer.data(), bytes),
                      guarded(self, [self, &direction](const std::error_code& error, std::size_t) {
                          if (error) {
                              self->close();
                          } else {
                              self->pump(direction);
                          }
                      }));
}

template <typename Client, typename Server>
void Tunnel<Client, Server>::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    idle_.stop();
    gatherTimer_.cancel();
    std::error_code ignored;
    socketOf(*client_).close(ignored);
    socketOf(*server_).close(ignored);
}

template class Tunnel<TcpSocket, TcpSocket>;
template class Tunnel<TcpSocket, TlsStream>;
template class Tunnel<TlsStream, TcpSocket>;

}  // namespace kestrix::core
