/*
 * Keeps one TLS connection to the relay ready in advance. prepare() takes state_ from Idle to
 * Preparing, while it resolves, connects and shakes hands, and then to Ready; take() hands the
 * stream over and drop() discards it, both going back to Idle so that prepare() can run again. The
 * callbacks check state_ before they touch stream_, because drop() resets that pointer.
 */
#include "core/SpareConnection.h"

#include <asio/connect.hpp>

#include "core/Guarded.h"
#include "core/RelayClient.h"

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

}  // namespace

SpareConnection::SpareConnection(asio::any_io_executor executor, RelayClient& relay)
    : executor_(executor), relay_(relay), resolver_(executor), life_(executor) {}

void SpareConnection::prepare() {
    if (state_ != State::Idle) {
        return;
    }
    state_ = State::Preparing;
    stream_ = relay_.newStream(executor_);
    // The handlers hold self, so the object outlives the operations it starts. shared_from_this()
    // requires that a shared_ptr already owns it.
    auto self = shared_from_this();
    resolver_.async_resolve(
        relay_.host(), std::to_string(relay_.port()),
        guarded(self, [self](const std::error_code& error,
                             const asio::ip::tcp::resolver::results_type& endpoints) {
            if (error || self->state_ != State::Preparing) {
                self->drop();
                return;
            }
            asio::async_connect(
                self->stream_->lowest_layer(), endpoints,
                guarded(self, [self](const std::error_code& error, const asio::ip::tcp::endpoint&) {
                    if (error || self->state_ != State::Preparing) {
                        self->drop();
                        return;
                    }
                    std::error_code ignored;
                    self->stream_->lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
                    self->stream_->async_handshake(
                        asio::ssl::stream_base::client,
                        guarded(self, [self](const std::error_code& error) {
                            if (error || self->state_ != State::Preparing) {
                                self->drop();
                                return;
                            }
                            self->state_ = State::Ready;
                            self->life_.expires_after(kLife);
                            self->life_.async_wait(guarded(self, [self](const std::error_code& error) {
                                // Cancelling the wait delivers an error here; the state test
                                // covers a wait that had already expired when take() ran.
                                if (!error && self->state_ == State::Ready) {
                                    self->drop();
                                }
                            }));
                        }));
                }));
        }));
}

std::unique_ptr<TlsStream> SpareConnection::take() {
    if (state_ != State::Ready) {
        return nullptr;
    }
    life_.cancel();
    // Idle is set before the check below, so a connection found closed also makes way for the next
    // prepare().
    state_ = State::Idle;
    auto stream = std::move(stream_);
    if (closedByPeer(*stream)) {
        std::error_code ignored;
        stream->lowest_layer().close(ignored);
        return nullptr;
    }
    return stream;
}

void SpareConnection::drop() {
    state_ = State::Idle;
    life_.cancel();
    if (stream_) {
        std::error_code ignored;
        stream_->lowest_layer().close(ignored);
        stream_.reset();
    }
}

}  // namespace kestrix::core
