#include "core/ClientSession.h"

#include <spdlog/spdlog.h>

#include <asio/write.hpp>

#include "core/Guarded.h"
#include "core/HttpBody.h"
#include "core/HttpProxyRequest.h"
#include "core/Socks5.h"
#include "core/UdpAssociation.h"

namespace kestrix::core {
namespace {

// There is no default case, so a compiler can warn when a Result is added. RelayFailed leaves the
// switch and gets the general failure code.
std::uint8_t socksCode(Outbound::Result result) {
    switch (result) {
        case Outbound::Result::Connected:
            return Socks5::kSucceeded;
        case Outbound::Result::HostNotFound:
            return Socks5::kHostUnreachable;
        case Outbound::Result::Unreachable:
            return Socks5::kConnectionRefused;
        case Outbound::Result::RelayFailed:
            break;
    }
    return Socks5::kGeneralFailure;
}

}  // namespace

ClientSession::ClientSession(asio::ip::tcp::socket client, const Router& router, RelayClient& relay,
                             const Limits& limits, Seats& seats, Seats::Seat seat,
                             std::uint64_t number)
    : client_(std::move(client)),
      router_(router),
      relay_(relay),
      limits_(limits),
      seats_(seats),
      seat_(std::move(seat)),
      number_(number),
      timer_(client_.get_executor()) {}

// The session must already be owned by a shared_ptr, because the handlers keep it alive through
// shared_from_this. The timer is set once and no read extends it, so a client sending one byte at
// a time still meets the same limit.
void ClientSession::start() {
    std::error_code ignored;
    client_.set_option(asio::ip::tcp::no_delay(true), ignored);
    timer_.expires_after(limits_.setup);
    auto self = shared_from_this();
    timer_.async_wait(guarded(self, [self](const std::error_code& error) {
        // Cancelling gives an error here. The finished_ check covers a timer that had already
        // expired, with its handler queued, when cancel was called.
        if (!error && !self->finished_) {
            spdlog::debug("#{}: no complete request within {} ms", self->number_,
                          self->limits_.setup.count());
            self->close();
        }
    }));
    readMore(&ClientSession::dispatch);
}

// Calls next after each successful read, however few bytes came, so a step passed here must cope
// with a partial message.
void ClientSession::readMore(Step next) {
    auto self = shared_from_this();
    client_.async_read_some(
        asio::buffer(chunk_),
        guarded(self, [self, next](const std::error_code& error, std::size_t n) {
            if (self->finished_) {
                return;
            }
            // The end of the stream counts as an error too: a client that leaves in the middle of
            // a request is closed without an answer.
            if (error) {
                self->close();
                return;
            }
            self->in_.append(self->chunk_.data(), n);
            ((*self).*next)();
        }));
}

void ClientSession::dispatch() {
    if (in_.empty()) {
        readMore(&ClientSession::dispatch);
        return;
    }
    // The byte is only looked at, not removed, so the chosen parser sees the message from its
    // start.
    if (static_cast<std::uint8_t>(in_.front()) == Socks5::kVersion) {
        protocol_ = Protocol::Socks;
        socksGreeting();
    } else {
        httpHead();
    }
}

void ClientSession::socksGreeting() {
    const auto greeting = Socks5::parseGreeting(in_);
    switch (greeting.state) {
        case Socks5::State::Incomplete:
            readMore(&ClientSession::socksGreeting);
            return;
        case Socks5::State::Bad:
            close();
            return;
        case Socks5::State::Complete:
            break;
    }
    // Only the greeting is removed. A client may send its request in the same packet, and
    // socksRequest then finds it in in_ without another read.
    in_.erase(0, greeting.consumed);
    if (!greeting.offersNoAuthentication) {
        answer(Socks5::greetingAnswer(false), nullptr);
        return;
    }
    answer(Socks5::greetingAnswer(true), &ClientSession::socksRequest);
}

void ClientSession::socksRequest() {
    const auto request = Socks5::parseRequest(in_);
    switch (request.state) {
        case Socks5::State::Incomplete:
            readMore(&ClientSession::socksRequest);
            return;
        case Socks5::State::Bad:
            answer(Socks5::reply(request.failure), nullptr);
            return;
        case Socks5::State::Complete:
            break;
    }
    requestRead_ = true;
    if (request.command == Socks5::kUdpAssociate) {
        // An association may hold four descriptors: two seats.
        auto second = seats_.take();
        if (!second) {
            spdlog::debug("#{}: no seat for a UDP association", number_);
            answer(Socks5::reply(Socks5::kGeneralFailure), nullptr);
            return;
        }
        // The control connection belongs to the association from here on.
        finished_ = true;
        timer_.cancel();
        auto association = std::make_shared<UdpAssociation>(std::move(client_), request.target,
                                                             router_, relay_, limits_, number_);
        seats_.holdWhile(association, std::move(seat_));
        seats_.holdWhile(association, std::move(second));
        association->start();
        return;
    }
    target_ = request.target;
    firstBytes_ = in_.substr(request.consumed);
    in_.clear();
    route();
}

void ClientSession::httpHead() {
    auto request = HttpProxyRequest::parse(in_);
    switch (request.state) {
        case HttpProxyRequest::State::Incomplete:
            readMore(&ClientSession::httpHead);
            return;
        case HttpProxyRequest::State::Bad:
            spdlog::debug("#{}: refused an HTTP request: {}", number_, request.failureText);
            answer(HttpProxyRequest::errorAnswer(request.failureStatus, request.failureText),
                   nullptr);
            return;
        case HttpProxyRequest::State::Complete:
            break;
    }
    target_ = request.target;
    if (request.kind == HttpProxyRequest::Kind::Connect) {
        protocol_ = Protocol::HttpConnect;
        firstBytes_ = in_.substr(request.consumed);
    } else {
        protocol_ = Protocol::HttpForward;
        // One request and its answer, then the connection closes: the
        // client's next request may be for another host with another route.
        std::string_view body = std::string_view(in_).substr(request.consumed);
        // With an Open body no end is tracked and everything read so far is passed on. Otherwise
        // the HttpBody is fed the bytes already here and then moves on to the tunnel, continuing
        // from that position.
        if (request.body != HttpProxyRequest::Body::Open) {
            auto end = std::make_unique<HttpBody>(request.body == HttpProxyRequest::Body::Chunked
                                                      ? HttpBody::chunked()
                                                      : HttpBody::length(request.contentLength));
            const auto taken = end->take(body);
            // Refused before routing, so no outbound connection has been started for a malformed
            // body.
            if (!taken) {
                answer(HttpProxyRequest::errorAnswer(400, "malformed chunked body"), nullptr);
                return;
            }
            // Bytes past the end of the body are dropped: with a length of 10 and 15 bytes read,
            // 10 are forwarded and 5 go when in_ is cleared.
            body = body.substr(0, *taken);
            oneMessage_ = std::move(end);
        }
        // body is a view into in_, so it must be copied here, before in_ is cleared.
        firstBytes_ = std::move(request.forwardHead) + std::string(body);
    }
    in_.clear();
    route();
}

void ClientSession::route() {
    requestRead_ = true;
    const Policy policy = router_.decide(target_);
    spdlog::debug("#{}: {} {} via {}", number_,
                  protocol_ == Protocol::Socks         ? "SOCKS5"
                  : protocol_ == Protocol::HttpConnect ? "CONNECT"
                                                       : "HTTP",
                  target_.text(), policyName(policy));
    if (policy == Policy::Block) {
        blocked();
        return;
    }
    outbound_ = std::make_shared<Outbound>(client_.get_executor(), relay_);
    auto self = shared_from_this();
    auto done = guarded(self, [self](Outbound::Result result, const std::string& detail) {
        self->connected(result, detail);
    });
    if (policy == Policy::Direct) {
        outbound_->direct(target_, std::move(done));
    } else {
        outbound_->viaRelay(target_, std::move(done));
    }
}

void ClientSession::connected(Outbound::Result result, const std::string& detail) {
    // The timer may have closed the session during the attempt; a late result is then dropped.
    if (finished_) {
        return;
    }
    if (result != Outbound::Result::Connected) {
        refuse(result, detail);
        return;
    }
    // SOCKS and CONNECT clients hear of success only now that the way out is open. A forwarded
    // request gets no answer of ours, since the destination's response is the answer.
    switch (protocol_) {
        case Protocol::Socks:
            answer(Socks5::reply(Socks5::kSucceeded), &ClientSession::carry);
            break;
        case Protocol::HttpConnect:
            answer(HttpProxyRequest::connectEstablished(), &ClientSession::carry);
            break;
        case Protocol::HttpForward:
            carry();
            break;
    }
}

void ClientSession::refuse(Outbound::Result result, const std::string& detail) {
    // A relay failure is not particular to this target, so it goes through the relay's own
    // warning; other failures concern one destination and stay at debug level.
    if (result == Outbound::Result::RelayFailed) {
        relay_.warn("relay unavailable: " + detail);
    } else {
        spdlog::debug("#{}: {}: {}", number_, target_.text(), detail);
    }
    if (protocol_ == Protocol::Socks) {
        answer(Socks5::reply(socksCode(result)), nullptr);
    } else {
        answer(HttpProxyRequest::errorAnswer(502, detail), nullptr);
    }
}

void ClientSession::blocked() {
    if (protocol_ == Protocol::Socks) {
        answer(Socks5::reply(Socks5::kNotAllowed), nullptr);
    } else {
        answer(HttpProxyRequest::errorAnswer(403, "blocked by the routing rules"), nullptr);
    }
}

void ClientSession::answer(std::string bytes, Step next) {
    // async_write only refers to the buffer, so the bytes live in a member until the write ends. A
    // second answer must not start before then.
    answer_ = std::move(bytes);
    auto self = shared_from_this();
    asio::async_write(client_, asio::buffer(answer_),
                      guarded(self, [self, next](const std::error_code& error, std::size_t) {
                          if (self->finished_) {
                              return;
                          }
                          if (error) {
                              self->close();
                          } else if (next) {
                              ((*self).*next)();
                          } else {
                              self->drain();
                          }
                      }));
}

// After a refusal: the client gets the end of the answer, and what it still
// sends is read and dropped, so that closing does not reset the connection
// under an answer it has not read yet. The set-up limit bounds the wait.
void ClientSession::drain() {
    // Closes the sending side only, leaving reads possible. It runs again on each pass through
    // drain(), and an error from the repeated call does not matter.
    std::error_code ignored;
    client_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    auto self = shared_from_this();
    client_.async_read_some(asio::buffer(chunk_),
                            guarded(self, [self](const std::error_code& error, std::size_t) {
                                if (self->finished_) {
                                    return;
                                }
                                // Usually the client has closed its side, which ends the loop. The
                                // timer still runs here because finished_ is not set yet.
                                if (error) {
                                    self->close();
                                } else {
                                    self->drain();
                                }
                            }));
}

void ClientSession::carry() {
    finished_ = true;
    timer_.cancel();
    TunnelOptions options;
    options.firstBytes = std::move(firstBytes_);
    options.oneMessage = std::move(oneMessage_);
    options.idleLimit = limits_.idle;
    options.seat = std::move(seat_);
    // A forwarded request whose answer never comes still gets one.
    if (protocol_ == Protocol::HttpForward) {
        options.answerWhenSilent =
            HttpProxyRequest::errorAnswer(502, "the destination sent no answer");
    }
    outbound_->carry(std::move(client_), std::move(options));
    outbound_.reset();
}

void ClientSession::evict() {
    spdlog::debug("#{}: closed before its request was complete, to serve a newer connection",
                  number_);
    close();
}

void ClientSession::close() {
    if (finished_) {
        return;
    }
    finished_ = true;
    seat_.reset();
    timer_.cancel();
    if (outbound_) {
        outbound_->cancel();
        outbound_.reset();
    }
    std::error_code ignored;
    client_.close(ignored);
}

}  // namespace kestrix::core
