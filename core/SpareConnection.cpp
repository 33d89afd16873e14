#include "core/SpareConnection.h"

#include "core/Guarded.h"
#include "core/RelayClient.h"
#include "core/RelayDial.h"

namespace kestrix::core {
namespace {

// Whether the relay has closed the connection. A relay may have sent bytes
// already (TLS 1.3 session tickets), which is no sign of anything.
bool closedByPeer(TlsStream& stream) {
    auto& socket = stream.next_layer();
    std::error_code error;
    const bool wasNonBlocking = socket.non_blocking();
    socket.non_blocking(true, error);
    char byte;
    socket.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, error);
    std::error_code ignored;
    socket.non_blocking(wasNonBlocking, ignored);
    return error && error != asio::error::would_block;
}

}  // namespace

SpareConnection::SpareConnection(asio::any_io_executor executor, RelayClient& relay)
    : executor_(executor), relay_(relay), life_(executor) {}

void SpareConnection::prepare() {
    if (state_ != State::Idle) {
        return;
    }
    state_ = State::Preparing;
    dial_ = std::make_shared<RelayDial>(executor_, relay_);
    auto self = shared_from_this();
    dial_->start(guarded(self, [self](std::unique_ptr<TlsStream> stream, const std::string&) {
        self->dial_.reset();
        if (self->state_ != State::Preparing) {
            return;
        }
        if (!stream) {
            self->state_ = State::Idle;
            return;
        }
        self->stream_ = std::move(stream);
        self->state_ = State::Ready;
        self->life_.expires_after(kLife);
        self->life_.async_wait(guarded(self, [self](const std::error_code& error) {
            if (!error && self->state_ == State::Ready) {
                self->drop();
            }
        }));
    }));
}

std::unique_ptr<TlsStream> SpareConnection::take() {
    if (state_ != State::Ready) {
        return nullptr;
    }
    life_.cancel();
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
    if (dial_) {
        dial_->cancel();
        dial_.reset();
    }
    if (stream_) {
        std::error_code ignored;
        stream_->lowest_layer().close(ignored);
        stream_.reset();
    }
}

}  // namespace kestrix::core
