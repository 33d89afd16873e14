#include "tools/devservice/RelayUdp.h"

#include <asio/write.hpp>

#include "core/Guarded.h"
#include "core/HostAddress.h"
#include "core/TrojanWire.h"

namespace kestrix::devservice {

using core::guarded;

RelayUdp::RelayUdp(std::unique_ptr<core::TlsStream> stream, std::string firstBytes,
                   ConsoleLog& console)
    : stream_(std::move(stream)),
      console_(console),
      socket_(stream_->get_executor()),
      idle_(stream_->get_executor()),
      in_(std::move(firstBytes)) {}

void RelayUdp::start(std::chrono::milliseconds idleLimit) {
    socket_.open(asio::ip::udp::v4());
    // One local port serves every target, so answers are told apart only by their sender's
    // address.
    socket_.bind({asio::ip::make_address("127.0.0.1"), 0});
    idle_.start(shared_from_this(), idleLimit);
    console_.note("relay: carrying UDP");
    receive();
    // Parses before reading: the bytes that came with the request may already hold whole
    // datagrams, and waiting for more could stall a client that expects an answer first.
    takeDatagrams();
}

void RelayUdp::takeDatagrams() {
    std::size_t used = 0;
    for (;;) {
        const auto datagram = trojan::parseDatagram(std::string_view(in_).substr(used));
        if (datagram.state == trojan::ParseState::Bad) {
            console_.note("relay: a malformed UDP datagram ends the association");
            close();
            return;
        }
        if (datagram.state == trojan::ParseState::Incomplete) {
            break;
        }
        send(datagram.target, datagram.payload);
        used += datagram.consumed;
    }
    in_.erase(0, used);
    readStream();
}

void RelayUdp::readStream() {
    auto self = shared_from_this();
    stream_->async_read_some(asio::buffer(chunk_),
                             guarded(self, [self](const std::error_code& error, std::size_t n) {
                                 if (error || self->closed_) {
                                     self->close();
                                     return;
                                 }
                                 self->idle_.touch();
                                 self->in_.append(self->chunk_.data(), n);
                                 self->takeDatagrams();
                             }));
}

// Loopback only, as for connections: this relay never sends traffic off
// the machine, so it needs no look-up: a name other than localhost's is
// refused as it is.
void RelayUdp::send(const core::Target& target, std::string_view payload) {
    if (const auto addresses = core::addressesWithoutLookup(target.host)) {
        for (const auto& address : *addresses) {
            if (address.is_v4() && address.is_loopback()) {
                std::error_code ignored;
                socket_.send_to(asio::buffer(payload.data(), payload.size()),
                                asio::ip::udp::endpoint(address, target.port), 0, ignored);
                return;
            }
        }
    }
    if (!std::exchange(refusedOnce_, true)) {
        console_.note("relay: refused UDP to " + target.text() + ": not a loopback address");
    }
}

void RelayUdp::receive() {
    auto self = shared_from_this();
    // answer_ and sender_ are reused for each datagram, so the next receive starts only once this
    // one has been encoded into its own string.
    socket_.async_receive_from(
        asio::buffer(answer_), sender_,
        guarded(self, [self](const std::error_code& error, std::size_t n) {
            if (error || self->closed_) {
                return;
            }
            self->idle_.touch();
            const core::Target from{self->sender_.address().to_string(), self->sender_.port()};
            const auto datagram =
                trojan::encodeDatagram(from, std::string_view(self->answer_.data(), n));
            // When the client reads too slowly, a datagram that does not fit is dropped whole; a
            // part of one would break the framing. Bytes already in writing_ do not count towards
            // the limit.
            if (self->queued_.size() + datagram.size() <= kMaxQueuedBytes) {
                self->queued_ += datagram;
                self->writeStream();
            }
            self->receive();
        }));
}

void RelayUdp::writeStream() {
    // A non-empty writing_ means a write is under way. Only one may run at a time, and its buffer
    // must not change meanwhile, so new answers wait in queued_ and go out together in the next
    // write.
    if (!writing_.empty() || queued_.empty() || closed_) {
        return;
    }
    writing_ = std::move(queued_);
    // A moved-from string has no guaranteed content, so it is emptied explicitly.
    queued_.clear();
    auto self = shared_from_this();
    asio::async_write(*stream_, asio::buffer(writing_),
                      guarded(self, [self](const std::error_code& error, std::size_t) {
                          self->writing_.clear();
                          if (error) {
                              self->close();
                          } else {
                              // Sends what queued up during the write, or returns at once if there
                              // is nothing.
                              self->writeStream();
                          }
                      }));
}

void RelayUdp::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    idle_.stop();
    std::error_code ignored;
    socket_.close(ignored);
    stream_->lowest_layer().close(ignored);
}

}  // namespace kestrix::devservice
