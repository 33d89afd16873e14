#include "core/FramedTunnel.h"

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstring>

namespace kestrix::relay {

void FramedTunnel::start(asio::ip::tcp::socket plain, std::unique_ptr<TlsStream> framed,
                         std::string firstBytes) {
    auto tunnel =
        std::make_shared<FramedTunnel>(std::move(plain), std::move(framed), std::move(firstBytes));
    tunnel->sendFirstBytes();
    tunnel->readFrameHeader();
}

FramedTunnel::FramedTunnel(asio::ip::tcp::socket plain, std::unique_ptr<TlsStream> framed,
                           std::string firstBytes)
    : plain_(std::move(plain)), framed_(std::move(framed)), firstBytes_(std::move(firstBytes)) {}

void FramedTunnel::sendFirstBytes() {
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

void FramedTunnel::readPlain() {
    plain_.async_read_some(
        asio::buffer(up_.data() + kFrameHeaderBytes, kMaxFramePayload),
        [self = shared_from_this()](const std::error_code& error, std::size_t n) {
            if (error == asio::error::eof) {
                self->sendEnd();
            } else if (error) {
                self->close();
            } else {
                self->sendFrame(n, &FramedTunnel::readPlain);
            }
        });
}

// The payload is in up_ already, behind the room for its header.
void FramedTunnel::sendFrame(std::size_t payloadBytes, void (FramedTunnel::*next)()) {
    writeFrameHeader(up_.data(), payloadBytes);
    asio::async_write(*framed_, asio::buffer(up_.data(), kFrameHeaderBytes + payloadBytes),
                      [self = shared_from_this(), next](const std::error_code& error, std::size_t) {
                          if (error) {
                              self->close();
                          } else {
                              ((*self).*next)();
                          }
                      });
}

void FramedTunnel::sendEnd() {
    writeFrameHeader(up_.data(), 0);
    asio::async_write(*framed_, asio::buffer(up_.data(), kFrameHeaderBytes),
                      [self = shared_from_this()](const std::error_code& error, std::size_t) {
                          if (error) {
                              self->close();
                              return;
                          }
                          self->upEnded_ = true;
                          self->finishIfDone();
                      });
}

void FramedTunnel::readFrameHeader() {
    asio::async_read(*framed_, asio::buffer(down_.data(), kFrameHeaderBytes),
                     [self = shared_from_this()](const std::error_code& error, std::size_t) {
                         if (error) {
                             self->close();
                             return;
                         }
                         const std::size_t n = relay::readFrameHeader(self->down_.data());
                         if (n == 0) {
                             std::error_code ignored;
                             self->plain_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                             self->downEnded_ = true;
                             self->finishIfDone();
                         } else if (n > kMaxFramePayload) {
                             self->close();
                         } else {
                             self->readFramePayload(n);
                         }
                     });
}

void FramedTunnel::readFramePayload(std::size_t payloadBytes) {
    asio::async_read(*framed_, asio::buffer(down_.data(), payloadBytes),
                     [self = shared_from_this()](const std::error_code& error, std::size_t n) {
                         if (error) {
                             self->close();
                             return;
                         }
                         asio::async_write(self->plain_, asio::buffer(self->down_.data(), n),
                                           [self](const std::error_code& error, std::size_t) {
                                               if (error) {
                                                   self->close();
                                               } else {
                                                   self->readFrameHeader();
                                               }
                                           });
                     });
}

void FramedTunnel::finishIfDone() {
    if (upEnded_ && downEnded_) {
        close();
    }
}

void FramedTunnel::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    std::error_code ignored;
    plain_.close(ignored);
    framed_->lowest_layer().close(ignored);
}

}  // namespace kestrix::relay
