#include "core/UdpAssociation.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/write.hpp>

#include "core/Guarded.h"
#include "core/HostAddress.h"
#include "core/RelayDial.h"
#include "core/Resolver.h"
#include "core/Socks5.h"
#include "core/TrojanWire.h"

namespace kestrix::core {
namespace {

asio::ip::address plain(asio::ip::address address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

Target targetOf(const asio::ip::udp::endpoint& endpoint) {
    return {plain(endpoint.address()).to_string(), endpoint.port()};
}

// One receive buffer for every association: the io_context's thread reads
// a datagram into it and is done with it before the next read.
std::vector<char>& receiveBuffer() {
    thread_local std::vector<char> buffer(65536);
    return buffer;
}

// Datagrams read from one socket before the others get their turn.
constexpr int kReadsPerTurn = 64;

// What waits on look-ups in the whole core, and what was dropped for it.
struct WaitingInAll {
    std::size_t bytes = 0;
    std::uint64_t dropped = 0;
    std::uint64_t droppedBytes = 0;
    std::optional<std::chrono::steady_clock::time_point> lastWarning;
};
WaitingInAll& waitingInAll() {
    thread_local WaitingInAll all;
    return all;
}

}  // namespace

UdpAssociation::UdpAssociation(asio::ip::tcp::socket control, const Target& requested,
                               const Router& router, RelayClient& relay, const Limits& limits,
                               std::uint64_t number)
    : control_(std::move(control)),
      requested_(requested),
      router_(router),
      relay_(relay),
      idleLimit_(std::min<std::chrono::milliseconds>(limits.idle, kIdle)),
      number_(number),
      local_(control_.get_executor()),
      idle_(control_.get_executor()) {}

void UdpAssociation::start() {
    std::error_code error;
    const auto peer = plain(control_.remote_endpoint(error).address());
    const asio::ip::udp::endpoint at(control_.local_endpoint(error).address(), 0);
    if (!error) {
        local_.open(at.protocol(), error);
    }
    if (!error) {
        local_.bind(at, error);
    }
    if (!error) {
        local_.non_blocking(true, error);
    }
    if (error) {
        spdlog::warn("#{}: cannot open a UDP port for a client: {}", number_, error.message());
        reply(Socks5::reply(Socks5::kGeneralFailure), false);
        return;
    }
    expectedAddress_ = peer;
    expectedPort_ = requested_.port;
    const auto bound = targetOf(local_.local_endpoint());
    spdlog::debug("#{}: UDP association on {}", number_, bound.text());
    reply(Socks5::udpReply(bound), true);
}

void UdpAssociation::reply(std::string bytes, bool serve) {
    // The bytes move into a member because async_write needs them until its handler runs.
    reply_ = std::move(bytes);
    auto self = shared_from_this();
    asio::async_write(control_, asio::buffer(reply_),
                      guarded(self, [self, serve](const std::error_code& error, std::size_t) {
                          // After a refusal the association closes once the client has been sent
                          // the reason. Otherwise the idle limit starts counting here, not while
                          // the reply is being written.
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
    // What arrives is discarded; the read is kept pending because only a read reports that the
    // client has gone.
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
    local_.async_wait(
        asio::socket_base::wait_read, guarded(self, [self](const std::error_code& error) {
            if (error || self->closed_) {
                self->close();
                return;
            }
            auto& buffer = receiveBuffer();
            for (int n = 0; n < kReadsPerTurn && !self->closed_; ++n) {
                asio::ip::udp::endpoint sender;
                std::error_code failed;
                const auto bytes =
                    self->local_.receive_from(asio::buffer(buffer), sender, 0, failed);
                if (failed == asio::error::would_block) {
                    break;
                }
                if (failed) {
                    // An ICMP error for an earlier answer (Windows reports
                    // them on the next read) ends nothing.
                    if (failed == asio::error::connection_reset ||
                        failed == asio::error::connection_refused) {
                        continue;
                    }
                    self->close();
                    return;
                }
                self->fromClient(sender, std::string_view(buffer.data(), bytes));
            }
            if (!self->closed_) {
                self->receiveFromClient();
            }
        }));
}

bool UdpAssociation::fromTheClient(const asio::ip::udp::endpoint& sender) {
    if (client_) {
        return sender == *client_;
    }
    if (plain(sender.address()) != expectedAddress_ ||
        (expectedPort_ != 0 && sender.port() != expectedPort_)) {
        return false;
    }
    client_ = sender;
    return true;
}

void UdpAssociation::fromClient(const asio::ip::udp::endpoint& sender, std::string_view datagram) {
    if (!fromTheClient(sender)) {
        return;
    }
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
            sendDirect(header.target, payload);
            return;
        case Policy::Proxy:
            sendToRelay(header.target, payload);
            return;
    }
}

void UdpAssociation::sendDirect(const Target& target, std::string_view payload) {
    if (const auto addresses = addressesWithoutLookup(target.host)) {
        sendTo(addresses->front(), target.port, payload);
        return;
    }
    auto& resolver = Resolver::of(control_.get_executor());
    if (const auto* addresses = resolver.known(target.host)) {
        sendTo(addresses->front(), target.port, payload);
        return;
    }
    auto& all = waitingInAll();
    if (waitingBytes_ + payload.size() > kMaxWaitingBytes ||
        all.bytes + payload.size() > kMaxWaitingBytesInAll) {
        dropWaiting(payload.size());
        return;
    }
    const std::string name = normalizedHost(target.host);
    auto [waiting, first] = waiting_.try_emplace(name);
    waiting->second.push_back({target.port, std::string(payload)});
    waitingBytes_ += payload.size();
    all.bytes += payload.size();
    if (!first) {
        return;
    }
    auto self = shared_from_this();
    resolver.resolve(name, guarded(self, [self, name](const std::error_code& error,
                                                      const Resolver::Addresses& addresses) {
                         self->resolved(name, error, error ? nullptr : &addresses.front());
                     }));
}

void UdpAssociation::resolved(const std::string& name, const std::error_code& error,
                              const asio::ip::address* address) {
    const auto found = waiting_.find(name);
    if (found == waiting_.end()) {
        return;
    }
    auto datagrams = std::move(found->second);
    waiting_.erase(found);
    for (const auto& datagram : datagrams) {
        waitingBytes_ -= datagram.payload.size();
        waitingInAll().bytes -= datagram.payload.size();
    }
    if (error) {
        spdlog::debug("#{}: dropped {} UDP datagrams to {}: {}", number_, datagrams.size(), name,
                      error.message());
        return;
    }
    if (closed_) {
        return;
    }
    for (const auto& datagram : datagrams) {
        sendTo(*address, datagram.port, datagram.payload);
    }
}

void UdpAssociation::dropWaiting(std::size_t bytes) {
    auto& all = waitingInAll();
    ++all.dropped;
    all.droppedBytes += bytes;
    const auto now = std::chrono::steady_clock::now();
    if (!all.lastWarning || now - *all.lastWarning >= kWarnEvery) {
        all.lastWarning = now;
        spdlog::warn(
            "UDP to names still being looked up: {} datagrams ({} bytes) dropped so far; at most "
            "{} KiB wait for an association, {} KiB in all",
            all.dropped, all.droppedBytes, kMaxWaitingBytes / 1024, kMaxWaitingBytesInAll / 1024);
    }
}

void UdpAssociation::sendTo(const asio::ip::address& address, std::uint16_t port,
                            std::string_view payload) {
    const auto to = plain(address);
    const bool loopback = to.is_loopback();
    const std::size_t slot = (to.is_v6() ? 2 : 0) + (loopback ? 1 : 0);
    auto& socket = direct_[slot];
    if (!socket) {
        socket = std::make_unique<asio::ip::udp::socket>(control_.get_executor());
        asio::ip::udp::endpoint from;
        if (to.is_v4()) {
            from = {loopback ? asio::ip::address(asio::ip::address_v4::loopback())
                             : asio::ip::address(asio::ip::address_v4::any()),
                    0};
        } else {
            from = {loopback ? asio::ip::address(asio::ip::address_v6::loopback())
                             : asio::ip::address(asio::ip::address_v6::any()),
                    0};
        }
        std::error_code failed;
        socket->open(from.protocol(), failed);
        if (!failed && to.is_v6()) {
            socket->set_option(asio::ip::v6_only(true), failed);
        }
        if (!failed) {
            socket->bind(from, failed);
        }
        if (!failed) {
            socket->non_blocking(true, failed);
        }
        if (failed) {
            spdlog::debug("#{}: cannot open a UDP socket towards {}: {}", number_, to.to_string(),
                          failed.message());
            socket.reset();
            return;
        }
        receiveDirect(slot);
    }
    const asio::ip::udp::endpoint endpoint(to, port);
    if (sentTo_.insert(endpoint).second) {
        sentOrder_.push_back(endpoint);
        if (sentOrder_.size() > kMaxSentTo) {
            sentTo_.erase(sentOrder_.front());
            sentOrder_.pop_front();
        }
    }
    std::error_code ignored;
    socket->send_to(asio::buffer(payload.data(), payload.size()), endpoint, 0, ignored);
}

void UdpAssociation::receiveDirect(std::size_t slot) {
    auto self = shared_from_this();
    direct_[slot]->async_wait(
        asio::socket_base::wait_read, guarded(self, [self, slot](const std::error_code& error) {
            if (error || self->closed_) {
                return;
            }
            auto& socket = *self->direct_[slot];
            auto& buffer = receiveBuffer();
            for (int n = 0; n < kReadsPerTurn && !self->closed_; ++n) {
                asio::ip::udp::endpoint sender;
                std::error_code failed;
                const auto bytes = socket.receive_from(asio::buffer(buffer), sender, 0, failed);
                if (failed == asio::error::would_block) {
                    break;
                }
                if (failed == asio::error::connection_reset ||
                    failed == asio::error::connection_refused) {
                    // An ICMP error for an earlier datagram; nothing to pass on.
                    continue;
                }
                if (failed) {
                    spdlog::debug("#{}: a direct UDP socket failed: {}", self->number_,
                                  failed.message());
                    return;
                }
                if (!self->sentTo_.contains(sender)) {
                    continue;
                }
                self->toClient(targetOf(sender), std::string_view(buffer.data(), bytes));
            }
            if (!self->closed_) {
                self->receiveDirect(slot);
            }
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
    // One TLS record at most per read.
    relayChunk_.resize(16 * 1024);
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
    // Two writes on one stream at the same time could mix their bytes, so relayWriting_ admits
    // one. Datagrams that come meanwhile stay queued: three arriving during a write go out
    // together in the next.
    if (!relayReady_ || relayWriting_ || relayQueued_.empty() || closed_) {
        return;
    }
    relayOut_ = std::move(relayQueued_);
    // A moved-from string has no specified content, so it is emptied before it is used as the
    // queue again. relayOut_ holds the bytes still until the write ends.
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
            // A read may end in the middle of a datagram or bring several. With two and a half in
            // hand, two go to the client and the half stays in relayIn_ for the next read to
            // complete.
            self->relayIn_.append(self->relayChunk_.data(), n);
            std::size_t used = 0;
            for (;;) {
                const auto datagram =
                    trojan::parseDatagram(std::string_view(self->relayIn_).substr(used));
                if (datagram.state == trojan::ParseState::Bad) {
                    spdlog::debug("#{}: the relay sent a malformed UDP datagram", self->number_);
                    // The stream has no marker to find the next datagram by, so reading cannot go
                    // on after a malformed one.
                    self->close();
                    return;
                }
                if (datagram.state == trojan::ParseState::Incomplete) {
                    break;
                }
                self->toClient(datagram.target, datagram.payload);
                used += datagram.consumed;
            }
            // Erased only after the loop, because the parsed payloads point into relayIn_ and
            // erasing would move the bytes under them.
            self->relayIn_.erase(0, used);
            self->readRelay();
        }));
}

void UdpAssociation::toClient(const Target& from, std::string_view payload) {
    // Answers can be sent only after a datagram from the client has fixed its endpoint.
    if (!client_ || closed_) {
        return;
    }
    idle_.touch();
    // The header names where the payload came from, so the client can tell the answers of several
    // destinations apart on one port.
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
    std::error_code ignored;
    control_.close(ignored);
    local_.close(ignored);
    for (auto& socket : direct_) {
        if (socket) {
            socket->close(ignored);
        }
    }
    if (relayDial_) {
        relayDial_->cancel();
        relayDial_.reset();
    }
    if (relayStream_) {
        relayStream_->lowest_layer().close(ignored);
    }
}

}  // namespace kestrix::core
