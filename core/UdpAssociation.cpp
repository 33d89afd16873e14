#include "core/UdpAssociation.h"

#include <spdlog/spdlog.h>

#include <asio/connect.hpp>
#include <asio/write.hpp>

#include "core/Guarded.h"
#include "core/RelayDial.h"
#include "core/Socks5.h"
#include "core/TrojanWire.h"

namespace kestrix::core {
namespace {

Target targetOf(const asio::ip::udp::endpoint& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return {address.to_string(), endpoint.port()};
}

}  // namespace

UdpAssociation::UdpAssociation(asio::ip::tcp::socket control, const Router& router,
                               RelayClient& relay, const Limits& limits, std::uint64_t number)
    : control_(std::move(control)),
      router_(router),
      relay_(relay),
      idleLimit_(limits.idle),
      number_(number),
      local_(control_.get_executor()),
      direct4_(control_.get_executor()),
      direct6_(control_.get_executor()),
      resolver_(control_.get_executor()),
      idle_(control_.get_executor()) {}

void UdpAssociation::start() {
    std::error_code error;
    const asio::ip::udp::endpoint at(control_.local_endpoint(error).address(), 0);
    if (!error) {
        local_.open(at.protocol(), error);
    }
    if (!error) {
        local_.bind(at, error);
    }
    if (error) {
        spdlog::warn("#{}: cannot open a UDP port for a client: {}", number_, error.message());
        reply(Socks5::reply(Socks5::kGeneralFailure), false);
        return;
    }
    const auto bound = targetOf(local_.local_endpoint());
    spdlog::debug("#{}: UDP association on {}", number_, bound.text());
    reply(Socks5::udpReply(bound), true);
}

void UdpAssociation::reply(std::string bytes, bool serve) {
    reply_ = std::move(bytes);
    auto self = shared_from_this();
    asio::async_write(control_, asio::buffer(reply_),
                      guarded(self, [self, serve](const std::error_code& error, std::size_t) {
                          if (error || !serve) {
                              self->close();
                              return;
                          }
                          self->idle_.start(self, self->idleLimit_);
                          self->watchControl();
                          self->receiveFromClient();
                      }));
}

// The control connection carries nothing more; its end is the end of the
// association.
void UdpAssociation::watchControl() {
    auto self = shared_from_this();
    control_.async_read_some(asio::buffer(controlBytes_),
                             guarded(self, [self](const std::error_code& error, std::size_t) {
                                 if (error) {
                                     self->close();
                                 } else {
                                     self->watchControl();
                                 }
                             }));
}

void UdpAssociation::receiveFromClient() {
    auto self = shared_from_this();
    local_.async_receive_from(asio::buffer(fromClient_), sender_,
                              guarded(self, [self](const std::error_code& error, std::size_t n) {
                                  if (error) {
                                      self->close();
                                      return;
                                  }
                                  self->fromClient(n);
                                  if (!self->closed_) {
                                      self->receiveFromClient();
                                  }
                              }));
}

void UdpAssociation::fromClient(std::size_t bytes) {
    if (!client_) {
        std::error_code error;
        const auto peer = control_.remote_endpoint(error);
        if (error || sender_.address() != peer.address()) {
            return;
        }
        client_ = sender_;
    } else if (sender_ != *client_) {
        return;
    }
    const std::string_view datagram(fromClient_.data(), bytes);
    const auto header = Socks5::parseUdpHeader(datagram);
    // Fragments are not reassembled: like most proxies, the core drops them.
    if (header.state != Socks5::State::Complete || header.fragment != 0) {
        return;
    }
    idle_.touch();
    const auto payload = datagram.substr(header.consumed);
    switch (router_.decide(header.target)) {
        case Policy::Block:
            return;
        case Policy::Direct:
            sendDirect(header.target, std::string(payload));
            return;
        case Policy::Proxy:
            sendToRelay(header.target, payload);
            return;
    }
}

void UdpAssociation::sendDirect(const Target& target, std::string payload) {
    auto self = shared_from_this();
    resolver_.async_resolve(
        target.host, std::to_string(target.port),
        guarded(self, [self, payload = std::move(payload)](
                          const std::error_code& error,
                          const asio::ip::udp::resolver::results_type& endpoints) {
            if (error || endpoints.empty() || self->closed_) {
                return;
            }
            const auto to = endpoints.begin()->endpoint();
            auto& socket = to.address().is_v4() ? self->direct4_ : self->direct6_;
            if (!socket.is_open()) {
                std::error_code opened;
                socket.open(to.protocol(), opened);
                if (opened) {
                    return;
                }
                self->receiveDirect(socket);
            }
            std::error_code ignored;
            socket.send_to(asio::buffer(payload), to, 0, ignored);
        }));
}

void UdpAssociation::receiveDirect(asio::ip::udp::socket& socket) {
    const bool v4 = &socket == &direct4_;
    auto& buffer = v4 ? fromDirect4_ : fromDirect6_;
    auto& sender = v4 ? direct4Sender_ : direct6Sender_;
    auto self = shared_from_this();
    socket.async_receive_from(
        asio::buffer(buffer), sender,
        guarded(self,
                [self, &socket, &buffer, &sender](const std::error_code& error, std::size_t n) {
                    if (error || self->closed_) {
                        return;
                    }
                    self->toClient(targetOf(sender), std::string_view(buffer.data(), n));
                    self->receiveDirect(socket);
                }));
}

void UdpAssociation::sendToRelay(const Target& target, std::string_view payload) {
    if (!relayStream_ && !relayDial_) {
        // The request names the first destination; every datagram names
        // its own.
        relayQueued_ = relay_.request(trojan::Command::UdpAssociate, target);
        openRelay();
    }
    const std::string datagram = trojan::encodeDatagram(target, payload);
    if (relayQueued_.size() + datagram.size() > kMaxQueuedBytes) {
        return;
    }
    relayQueued_ += datagram;
    writeRelay();
}

void UdpAssociation::openRelay() {
    relayDial_ = std::make_shared<RelayDial>(control_.get_executor(), relay_);
    auto self = shared_from_this();
    relayDial_->start(
        guarded(self, [self](std::unique_ptr<TlsStream> stream, const std::string& failure) {
            self->relayDial_.reset();
            if (self->closed_) {
                return;
            }
            if (!stream) {
                self->relay_.warn("relay unavailable: " + failure);
                self->close();
                return;
            }
            self->relayStream_ = std::move(stream);
            self->relayReady_ = true;
            self->writeRelay();
            self->readRelay();
        }));
}

void UdpAssociation::writeRelay() {
    if (!relayReady_ || relayWriting_ || relayQueued_.empty() || closed_) {
        return;
    }
    relayOut_ = std::move(relayQueued_);
    relayQueued_.clear();
    relayWriting_ = true;
    auto self = shared_from_this();
    asio::async_write(*relayStream_, asio::buffer(relayOut_),
                      guarded(self, [self](const std::error_code& error, std::size_t) {
                          self->relayWriting_ = false;
                          if (error) {
                              self->close();
                          } else {
                              self->writeRelay();
                          }
                      }));
}

void UdpAssociation::readRelay() {
    auto self = shared_from_this();
    relayStream_->async_read_some(
        asio::buffer(relayChunk_),
        guarded(self, [self](const std::error_code& error, std::size_t n) {
            if (error) {
                self->close();
                return;
            }
            self->relayIn_.append(self->relayChunk_.data(), n);
            std::size_t used = 0;
            for (;;) {
                const auto datagram =
                    trojan::parseDatagram(std::string_view(self->relayIn_).substr(used));
                if (datagram.state == trojan::ParseState::Bad) {
                    spdlog::debug("#{}: the relay sent a malformed UDP datagram", self->number_);
                    self->close();
                    return;
                }
                if (datagram.state == trojan::ParseState::Incomplete) {
                    break;
                }
                self->toClient(datagram.target, datagram.payload);
                used += datagram.consumed;
            }
            self->relayIn_.erase(0, used);
            self->readRelay();
        }));
}

void UdpAssociation::toClient(const Target& from, std::string_view payload) {
    if (!client_ || closed_) {
        return;
    }
    idle_.touch();
    std::string datagram = Socks5::udpHeader(from);
    datagram += payload;
    std::error_code ignored;
    local_.send_to(asio::buffer(datagram), *client_, 0, ignored);
}

void UdpAssociation::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    idle_.stop();
    resolver_.cancel();
    std::error_code ignored;
    control_.close(ignored);
    local_.close(ignored);
    direct4_.close(ignored);
    direct6_.close(ignored);
    if (relayDial_) {
        relayDial_->cancel();
        relayDial_.reset();
    }
    if (relayStream_) {
        relayStream_->lowest_layer().close(ignored);
    }
}

}  // namespace kestrix::core
