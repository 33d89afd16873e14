#include "core/SpareConnection.h"

#include <algorithm>
#include <optional>

#include "core/Guarded.h"
#include "core/RelayClient.h"
#include "core/TlsEnd.h"

namespace kestrix::core {
namespace {

// Whether the relay has closed the connection. A relay may have sent bytes
// already (TLS 1.3 session tickets), which is no sign of anything.
bool closedByPeer(TlsStream& stream) {
    auto& socket = stream.next_layer();
    std::error_code error;
    const bool wasNonBlocking = socket.non_blocking();
    // In blocking mode the peek would wait for data on a healthy but silent connection.
    socket.non_blocking(true, error);
    char byte;
    // Peeking leaves the byte in the socket for the TLS layer, which would otherwise miss part of
    // a record.
    socket.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, error);
    std::error_code ignored;
    socket.non_blocking(wasNonBlocking, ignored);
    // would_block means open with nothing pending. An orderly close arrives as an end-of-file
    // error, and a waiting byte sets no error.
    return error && error != asio::error::would_block;
}

void close(TlsStream& stream) {
    std::error_code ignored;
    stream.lowest_layer().close(ignored);
}

}  // namespace

SpareConnection::SpareConnection(asio::any_io_executor executor, RelayClient& relay)
    : executor_(executor), relay_(relay) {}

void SpareConnection::prepare() {
    if (spares_.empty()) {
        make();
    }
}

std::shared_ptr<RelayDial> SpareConnection::dial(RelayDial::Done outcome) {
    auto dial = std::make_shared<RelayDial>(executor_, relay_);
    // Every handshake's outcome and time tell whether spares are worth
    // waiting for; `started` is set below, once it is known whose it is.
    auto self = shared_from_this();
    // None for a spare that was ready: its time was counted as it became so.
    auto started = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>(
        std::chrono::steady_clock::now());
    RelayDial::Done done = [self, started, outcome = std::move(outcome)](
                               std::unique_ptr<TlsStream> stream, const std::string& failure) {
        self->failed_ = !stream;
        if (stream && *started) {
            self->took_ = std::chrono::steady_clock::now() - **started;
        }
        outcome(std::move(stream), failure);
    };
    bool given = false;
    // A ready one first; the oldest is the nearest to its end of life.
    for (auto it = spares_.begin(); !given && it != spares_.end();) {
        if (!(*it)->stream) {
            ++it;
            continue;
        }
        auto spare = *it;
        it = spares_.erase(it);
        spare->life.cancel();
        if (closedByPeer(*spare->stream)) {
            close(*spare->stream);
            continue;
        }
        started->reset();
        dial->hand(std::move(spare->stream), std::move(done));
        given = true;
    }
    if (!given) {
        const auto now = std::chrono::steady_clock::now();
        const auto making =
            std::find_if(spares_.begin(), spares_.end(), [this, now](const auto& spare) {
                return spare->dial != nullptr && !failed_ &&
                       (took_.count() == 0 || now - spare->started < took_);
            });
        if (making != spares_.end()) {
            *started = (*making)->started;
            dial = (*making)->dial;
            spares_.erase(making);
            dial->handOver(std::move(done));
        } else {
            dial->start(std::move(done));
        }
    }
    refill();
    return dial;
}

void SpareConnection::refill() {
    const std::size_t keep = failed_ ? 1 : kKeep;
    while (spares_.size() < keep) {
        make();
    }
}

void SpareConnection::make() {
    auto spare = std::make_shared<Spare>(executor_);
    spare->dial = std::make_shared<RelayDial>(executor_, relay_);
    spares_.push_back(spare);
    auto self = shared_from_this();
    std::weak_ptr<Spare> weak = spare;
    spare->dial->start(
        guarded(self, [self, weak](std::unique_ptr<TlsStream> stream, const std::string&) {
            const auto spare = weak.lock();
            if (!spare) {
                return;
            }
            spare->dial.reset();
            self->failed_ = !stream;
            if (!stream) {
                self->remove(spare);
                return;
            }
            self->took_ = std::chrono::steady_clock::now() - spare->started;
            spare->stream = std::move(stream);
            spare->life.expires_after(kLife);
            spare->life.async_wait(guarded(self, [self, weak](const std::error_code& error) {
                const auto spare = weak.lock();
                if (!error && spare) {
                    self->retire(spare);
                }
            }));
        }));
}

void SpareConnection::retire(const std::shared_ptr<Spare>& spare) {
    spares_.erase(std::remove(spares_.begin(), spares_.end(), spare), spares_.end());
    // The session tickets the relay sent on it wait unread; a read takes
    // them (RelayClient keeps them), and a close_notify keeps them good.
    std::shared_ptr<TlsStream> stream = std::move(spare->stream);
    auto byte = std::make_shared<char>();
    stream->async_read_some(asio::buffer(byte.get(), 1),
                            [stream, byte](const std::error_code&, std::size_t) {});
    spare->life.expires_after(kReading);
    spare->life.async_wait([spare, stream](const std::error_code&) {
        sendCloseNotify(*stream);
        close(*stream);
    });
}

void SpareConnection::remove(const std::shared_ptr<Spare>& spare) {
    spares_.erase(std::remove(spares_.begin(), spares_.end(), spare), spares_.end());
    spare->life.cancel();
    if (spare->dial) {
        spare->dial->cancel();
        spare->dial.reset();
    }
    if (spare->stream) {
        close(*spare->stream);
        spare->stream.reset();
    }
}

void SpareConnection::drop() {
    const auto all = spares_;
    for (const auto& spare : all) {
        remove(spare);
    }
}

}  // namespace kestrix::core
