/*
 * Two chains of handlers run side by side, one per direction, each starting its next step from the
 * completion of the last. Upwards, payload is put into up_ behind room for a header, and
 * sendFrame() writes it and calls the step it was given. Downwards, reading a header and reading
 * its payload take turns on down_. The chains share the idle watch and the closed flag, and meet
 * in finishIfDone(). Pending handlers keep the tunnel alive through their shared pointers.
 */
#include "core/FramedTunnel.h"

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstring>

namespace kestrix::relay {

using core::guarded;

void FramedTunnel::start(asio::ip::tcp::socket plain, std::unique_ptr<TlsStream> framed,
                         std::string firstBytes, std::chrono::milliseconds idleLimit,
                         std::unique_ptr<MessageEnd> oneMessage) {
    auto tunnel = std::make_shared<FramedTunnel>(std::move(plain), std::move(framed),
                                                 std::move(firstBytes), std::move(oneMessage));
    // The watch needs the shared pointer, which does not exist yet inside the constructor; hence a
    // static start() that builds first and runs afterwards.
    tunnel->idle_.start(tunnel, idleLimit);
    tunnel->sendFirstBytes();
    tunnel->readFrameHeader();
}

FramedTunnel::FramedTunnel(asio::ip::tcp::socket plain, std::unique_ptr<TlsStream> framed,
                           std::string firstBytes, std::unique_ptr<MessageEnd> oneMessage)
    : plain_(std::move(plain)),
      framed_(std::move(framed)),
      firstBytes_(std::move(firstBytes)),
      oneMessage_(std::move(oneMessage)),
      idle_(plain_.get_executor()) {}

void FramedTunnel::sendFirstBytes() {
    // Entered at the start and again after each frame. With kMaxFramePayload + 10 bytes waiting,
    // the first call sends a full frame, the second 10 bytes, and the third finds all sent and
    // turns to reading. With none waiting, reading begins at once.
    if (firstSent_ == firstBytes_.size()) {
        firstBytes_.clear();
        readPlain();
        return;
    }
    const std::size_t n = std::min(kMaxFramePayload, firstBytes_.size() - firstSent_);
    std::memcpy(up_.data() + kFrameHeaderBytes, firstBytes_.data() + firstSent_, n);
    firstSent_ += n;
    sendFrame(n, &FramedTunnel::sendFirstBytes);
}

// With one message to carry, the plain side is not read once it has ended:
// what the client sends after it is not for this destination.
void FramedTunnel::readPlain() {
    if (oneMessage_ && oneMessage_->ended()) {
        return;
    }
    auto self = shared_from_this();
    plain_.async_read_some(
        asio::buffer(up_.data() + kFrameHeaderBytes, kMaxFramePayload),
        guarded(self, [self](const std::error_code& error, std::size_t n) {
            // The end of input is no failure: only this direction ends, and the answer may still
            // be on its way down.
            if (error == asio::error::eof) {
                self->sendEnd();
                return;
            }
            if (error) {
                self->close();
                return;
            }
            self->idle_.touch();
            if (self->oneMessage_) {
                const auto payload = reinterpret_cast<const char*>(self->up_.data());
                // take() tells how many of the n bytes belong to the message, and the rest are
                // dropped. If 500 were read and 420 taken, the frame carries 420. No value at all
                // closes the tunnel.
                const auto taken =
                    self->oneMessage_->take(std::string_view(payload + kFrameHeaderBytes, n));
                if (!taken) {
                    self->close();
                    return;
                }
                n = *taken;
            }
            self->sendFrame(n, &FramedTunnel::readPlain);
        }));
}

// The payload is in up_ already, behind the room for its header.
void FramedTunnel::sendFrame(std::size_t payloadBytes, void (FramedTunnel::*next)()) {
    // A frame without payload is the end mark, so an empty payload must not be written as one; the
    // chain just goes on with its next step.
    if (payloadBytes == 0) {
        ((*this).*next)();
        return;
    }
    writeFrameHeader(up_.data(), payloadBytes);
    auto self = shared_from_this();
    asio::async_write(*framed_, asio::buffer(up_.data(), kFrameHeaderBytes + payloadBytes),
                      guarded(self, [self, next](const std::error_code& error, std::size_t) {
                          if (error) {
                              self->close();
                          } else {
                              ((*self).*next)();
                          }
                      }));
}

void FramedTunnel::sendEnd() {
    // No further read is started upwards after this, so up_ is free for the bare header.
    writeFrameHeader(up_.data(), 0);
    auto self = shared_from_this();
    asio::async_write(*framed_, asio::buffer(up_.data(), kFrameHeaderBytes),
                      guarded(self, [self](const std::error_code& error, std::size_t) {
                          if (error) {
                              self->close();
                              return;
                          }
                          self->upEnded_ = true;
                          self->finishIfDone();
                      }));
}

void FramedTunnel::readFrameHeader() {
    auto self = shared_from_this();
    asio::async_read(
        *framed_, asio::buffer(down_.data(), kFrameHeaderBytes),
        guarded(self, [self](const std::error_code& error, std::size_t) {
            // A framed side that ends without an end frame comes here too and closes both
            // connections, unlike the orderly end below.
            if (error) {
                self->close();
                return;
            }
            const std::size_t n = relay::readFrameHeader(self->down_.data());
            if (n > 0) {
                self->readFramePayload(n);
                return;
            }
            // After one message, the answer's end is the end of the exchange.
            if (self->oneMessage_) {
                self->close();
                return;
            }
            std::error_code ignored;
            // Only the sending half is shut, so the plain side sees the end of the data and can
            // still send its own remaining bytes.
            self->plain_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            self->downEnded_ = true;
            self->finishIfDone();
        }));
}

void FramedTunnel::readFramePayload(std::size_t payloadBytes) {
    auto self = shared_from_this();
    // The payload overwrites the header, which has been decoded by now. It must fit into down_, as
    // the buffer is made from a bare pointer and a length. The next header is read only after the
    // plain side has taken these bytes.
    asio::async_read(
        *framed_, asio::buffer(down_.data(), payloadBytes),
        guarded(self, [self](const std::error_code& error, std::size_t n) {
            if (error) {
                self->close();
                return;
            }
            self->idle_.touch();
            asio::async_write(self->plain_, asio::buffer(self->down_.data(), n),
                              guarded(self, [self](const std::error_code& error, std::size_t) {
                                  if (error) {
                                      self->close();
                                  } else {
                                      self->readFrameHeader();
                                  }
                              }));
        }));
}

void FramedTunnel::finishIfDone() {
    // A direction that ended first waits here for the other; the idle watch limits how long that
    // can take.
    if (upEnded_ && downEnded_) {
        close();
    }
}

void FramedTunnel::close() {
    if (closed_) {
        return;
    }
    // Closing the sockets makes pending operations complete with errors, and their handlers come
    // back here and return at the flag.
    closed_ = true;
    idle_.stop();
    std::error_code ignored;
    plain_.close(ignored);
    framed_->lowest_layer().close(ignored);
}

}  // namespace kestrix::relay
