#include "core/RelayDial.h"

#include <asio/connect.hpp>
#include <asio/post.hpp>

#include "core/Guarded.h"
#include "core/RelayClient.h"
#include "core/Resolver.h"

namespace kestrix::core {

RelayDial::RelayDial(asio::any_io_executor executor, RelayClient& relay)
    : executor_(executor), relay_(relay), limit_(executor) {}

// The relay's address is looked up once and kept while the relay answers
// (Resolver::keep); any failure forgets it, so the next connection asks
// again, in case the relay moved.
void RelayDial::start(Done done) {
    done_ = std::move(done);
    networkChanges_ = relay_.networkChanges();
    stream_ = relay_.newStream(executor_);
    auto self = shared_from_this();
    Resolver::of(executor_).resolve(
        relay_.host(),
        guarded(self, [self](const std::error_code& error, const Resolver::Addresses& addresses) {
            if (self->going(error, "cannot resolve the relay: ")) {
                std::vector<asio::ip::tcp::endpoint> endpoints;
                for (const auto& address : addresses) {
                    endpoints.emplace_back(address, self->relay_.port());
                }
                self->connect(endpoints);
            }
        }));
}

void RelayDial::hand(std::unique_ptr<TlsStream> stream, Done done) {
    done_ = std::move(done);
    stream_ = std::move(stream);
    auto self = shared_from_this();
    asio::post(executor_, guarded(self, [self] {
                   if (self->stream_) {
                       self->finish(std::move(self->stream_), "");
                   }
               }));
}

void RelayDial::connect(const std::vector<asio::ip::tcp::endpoint>& endpoints) {
    auto self = shared_from_this();
    started_ = std::chrono::steady_clock::now();
    limit_.expires_at(started_ + kLimit);
    waitForLimit();
    asio::async_connect(
        stream_->lowest_layer(), endpoints,
        guarded(self, [self](const std::error_code& error, const asio::ip::tcp::endpoint&) {
            if (self->going(error, "cannot connect to the relay: ")) {
                self->connected_ = true;
                std::error_code ignored;
                self->stream_->lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
                self->handshake();
            }
        }));
}

void RelayDial::waitForLimit() {
    auto self = shared_from_this();
    limit_.async_wait(guarded(self, [self](const std::error_code& error) {
        if (error || !self->done_) {
            return;
        }
        const auto latest = self->relay_.lastHandshake();
        if (latest && *latest > self->started_ &&
            std::chrono::steady_clock::now() < *latest + kLimit) {
            self->limit_.expires_at(*latest + kLimit);
            self->waitForLimit();
            return;
        }
        // The pending operation ends with an error, which `going` reads as
        // the time-out.
        self->timedOut_ = true;
        std::error_code ignored;
        self->stream_->lowest_layer().close(ignored);
    }));
}

void RelayDial::handshake() {
    auto self = shared_from_this();
    relay_.resume(stream_->native_handle());
    stream_->async_handshake(asio::ssl::stream_base::client,
                             guarded(self, [self](const std::error_code& error) {
                                 if (self->going(error, "TLS with the relay failed: ")) {
                                     self->limit_.cancel();
                                     self->relay_.handshook();
                                     Resolver::of(self->executor_).keep(self->relay_.host());
                                     self->relay_.health().succeeded();
                                     self->finish(std::move(self->stream_), "");
                                 }
                             }));
}

bool RelayDial::going(const std::error_code& error, const char* what) {
    if (!done_) {
        return false;
    }
    if (!error) {
        return true;
    }
    limit_.cancel();
    Resolver::of(executor_).forget(relay_.host());
    using Failure = RelayHealth::Failure;
    std::string failure;
    Failure kind = connected_ ? Failure::TlsFailed : Failure::Unreachable;
    if (timedOut_) {
        failure = connected_ ? "the relay did not finish TLS within "
                             : "cannot connect to the relay within ";
        failure += std::to_string(kLimit.count()) + " s";
        kind = connected_ ? Failure::TlsTimeout : Failure::Unreachable;
    } else {
        failure = what + error.message();
    }
    const bool offline = error == asio::error::network_unreachable && relay_.settling();
    if (networkChanges_ == relay_.networkChanges() && !offline) {
        relay_.health().failed(kind);
        relay_.confirm(executor_);
    }
    finish(nullptr, failure);
    return false;
}

void RelayDial::finish(std::unique_ptr<TlsStream> stream, const std::string& failure) {
    if (auto done = std::exchange(done_, nullptr)) {
        done(std::move(stream), failure);
    }
}

void RelayDial::cancel() {
    done_ = nullptr;
    limit_.cancel();
    if (stream_) {
        std::error_code ignored;
        stream_->lowest_layer().close(ignored);
    }
}

void RelayDial::fail() {
    auto done = std::exchange(done_, nullptr);
    cancel();
    if (done) {
        done(nullptr, "the connection to the relay failed");
    }
}

}  // namespace kestrix::core
