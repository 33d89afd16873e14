#include "core/Tunnel.h"

#include <asio/ssl/error.hpp>
#include <asio/write.hpp>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/Guarded.h"

namespace kestrix::core {
namespace {

TcpSocket& socketOf(TcpSocket& socket) {
    return socket;
}
TcpSocket& socketOf(TlsLink& link) {
    return link.socket();
}

std::unique_ptr<TcpSocket> sideOf(std::unique_ptr<TcpSocket> socket) {
    std::error_code ignored;
    socket->non_blocking(true, ignored);
    return socket;
}
std::unique_ptr<TlsLink> sideOf(std::unique_ptr<TlsStream> stream) {
    return std::make_unique<TlsLink>(std::move(stream));
}

using Done = std::function<void(const std::error_code&)>;

void waitReadable(TcpSocket& socket, Done done) {
    socket.async_wait(TcpSocket::wait_read, std::move(done));
}
void waitReadable(TlsLink& link, Done done) {
    link.waitReadable(std::move(done));
}

std::size_t readSome(TcpSocket& socket, char* data, std::size_t size, std::error_code& error) {
    return socket.read_some(asio::buffer(data, size), error);
}
std::size_t readSome(TlsLink& link, char* data, std::size_t size, std::error_code& error) {
    return link.readSome(data, size, error);
}

void writeAll(TcpSocket& socket, const char* data, std::size_t size, Done done) {
    asio::async_write(
        socket, asio::buffer(data, size),
        [done = std::move(done)](const std::error_code& error, std::size_t) { done(error); });
}
void writeAll(TlsLink& link, const char* data, std::size_t size, Done done) {
    link.write(data, size, std::move(done));
}

void endSending(TcpSocket& socket) {
    std::error_code ignored;
    socket.shutdown(TcpSocket::shutdown_send, ignored);
}
void endSending(TlsLink&) {}

void endTls(TcpSocket&) {}
void endTls(TlsLink& link) {
    link.sendCloseNotify();
}

constexpr bool canEndSending(const TcpSocket&) {
    return true;
}
constexpr bool canEndSending(const TlsLink&) {
    return false;
}

// The buffers of the directions that move data now; the few kept spare
// save an allocation each time a direction wakes. One pool per thread, as
// the tunnels of one executor share a thread.
class BufferPool {
public:
    static constexpr std::size_t kKept = 16;

    std::unique_ptr<char[]> take(std::size_t size) {
        if (spare_.empty()) {
            return std::make_unique_for_overwrite<char[]>(size);
        }
        auto buffer = std::move(spare_.back());
        spare_.pop_back();
        return buffer;
    }
    void give(std::unique_ptr<char[]> buffer) {
        if (buffer && spare_.size() < kKept) {
            spare_.push_back(std::move(buffer));
        }
    }

private:
    std::vector<std::unique_ptr<char[]>> spare_;
};

BufferPool& pool() {
    thread_local BufferPool buffers;
    return buffers;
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
    auto tunnel = std::make_shared<Tunnel>(sideOf(std::move(client)), sideOf(std::move(server)),
                                           std::move(options));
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
Tunnel<Client, Server>::Tunnel(std::unique_ptr<ClientSide> client,
                               std::unique_ptr<ServerSide> server, TunnelOptions options)
    : client_(std::move(client)),
      server_(std::move(server)),
      options_(std::move(options)),
      gatherTimer_(socketOf(*client_).get_executor()),
      idle_(socketOf(*client_).get_executor()) {}

template <typename Client, typename Server>
Tunnel<Client, Server>::~Tunnel() {
    pool().give(std::move(up_.buffer));
    pool().give(std::move(down_.buffer));
}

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
        client_->async_wait(TcpSocket::wait_read,
                            guarded(self, [self](const std::error_code& error) {
                                if (self->closed_ || !std::exchange(self->gathering_, false)) {
                                    return;
                                }
                                self->gatherTimer_.cancel();
                                std::error_code readError = error;
                                std::size_t n = 0;
                                if (!readError) {
                                    auto& buffer = self->up_.buffer;
                                    buffer = pool().take(kBufferBytes);
                                    n = self->client_->read_some(
                                        asio::buffer(buffer.get(), kBufferBytes), readError);
                                    self->options_.firstBytes.append(buffer.get(), n);
                                    pool().give(std::move(buffer));
                                }
                                if (readError == asio::error::would_block) {
                                    readError.clear();
                                }
                                if (readError && !isEnd(readError)) {
                                    self->close();
                                    return;
                                }
                                self->idle_.touch();
                                self->up_.carried += n;
                                self->up_.ended = isEnd(readError);
                                self->sendFirst();
                            }));
    }
}

template <typename Client, typename Server>
void Tunnel<Client, Server>::sendFirst() {
    auto self = this->shared_from_this();
    writeAll(*server_, options_.firstBytes.data(), options_.firstBytes.size(),
             guarded(self, [self](const std::error_code& error) {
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
    pool().give(std::move(direction.buffer));
    if (static_cast<void*>(&direction) == &up_ && options_.oneMessage &&
        options_.oneMessage->ended()) {
        return;
    }
    auto self = this->shared_from_this();
    waitReadable(*direction.from, guarded(self, [self, &direction](const std::error_code& error) {
        if (self->closed_) {
            return;
        }
        if (error) {
            self->close();
        } else {
            self->readNow(direction);
        }
    }));
}

template <typename Client, typename Server>
template <typename From, typename To>
void Tunnel<Client, Server>::readNow(Direction<From, To>& direction) {
    if (static_cast<void*>(&direction) == &up_ && options_.oneMessage &&
        options_.oneMessage->ended()) {
        pool().give(std::move(direction.buffer));
        return;
    }
    if (!direction.buffer) {
        direction.buffer = pool().take(kBufferBytes);
    }
    std::error_code error;
    const std::size_t n = readSome(*direction.from, direction.buffer.get(), kBufferBytes, error);
    if (error == asio::error::would_block) {
        pump(direction);
    } else if (isEnd(error)) {
        pool().give(std::move(direction.buffer));
        ended(direction);
    } else if (error) {
        close();
    } else {
        arrived(direction, n);
    }
}

template <typename Client, typename Server>
template <typename From, typename To>
void Tunnel<Client, Server>::arrived(Direction<From, To>& direction, std::size_t bytes) {
    idle_.touch();
    if (static_cast<void*>(&direction) == &up_ && options_.oneMessage) {
        const auto taken =
            options_.oneMessage->take(std::string_view(direction.buffer.get(), bytes));
        if (!taken) {
            close();
            return;
        }
        bytes = *taken;
    }
    if (static_cast<void*>(&direction) == &down_ && direction.carried == 0 &&
        options_.firstAnswer) {
        options_.firstAnswer(std::string_view(direction.buffer.get(), bytes));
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
        writeAll(*client_, options_.answerWhenSilent.data(), options_.answerWhenSilent.size(),
                 guarded(self, [self](const std::error_code&) { self->close(); }));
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
        return;
    }
    idle_.start(this->shared_from_this(), std::min(options_.idleLimit, kHalfOpenIdle));
}

template <typename Client, typename Server>
template <typename From, typename To>
void Tunnel<Client, Server>::write(Direction<From, To>& direction, std::size_t bytes) {
    auto self = this->shared_from_this();
    writeAll(*direction.to, direction.buffer.get(), bytes,
             guarded(self, [self, &direction](const std::error_code& error) {
                 if (error) {
                     self->close();
                 } else if (!self->closed_) {
                     self->readNow(direction);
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
    endTls(*client_);
    endTls(*server_);
    std::error_code ignored;
    socketOf(*client_).close(ignored);
    socketOf(*server_).close(ignored);
}

// The template bodies are visible only in this file, so a new pair of connection types needs a
// line here and an extern declaration in the header, or it will not link.
template class Tunnel<TcpSocket, TcpSocket>;
template class Tunnel<TcpSocket, TlsStream>;
template class Tunnel<TlsStream, TcpSocket>;

}  // namespace kestrix::core
