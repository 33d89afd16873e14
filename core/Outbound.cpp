#include "core/Outbound.h"

#include <asio/connect.hpp>
#include <asio/post.hpp>

#include "core/Guarded.h"
#include "core/Resolver.h"

namespace kestrix::core {
Outbound::Outbound(asio::any_io_executor executor, RelayClient& relay)
    : executor_(executor), relay_(relay), socket_(executor) {}

void Outbound::finish(Result result, const std::string& detail) {
    // Emptied before the call, so an attempt reports at most once, even if the callback comes back
    // into this object.
    if (auto done = std::exchange(done_, nullptr)) {
        done(result, detail);
    }
}

void Outbound::fail() {
    // Taken out before cancel(), which would drop it; the failure is then reported after the
    // sockets are closed.
    auto done = std::exchange(done_, nullptr);
    cancel();
    if (done) {
        done(Result::RelayFailed, "the way out failed");
    }
}

void Outbound::cancel() {
    done_ = nullptr;
    std::error_code ignored;
    socket_.close(ignored);
    if (dial_) {
        dial_->cancel();
        dial_.reset();
    }
    if (stream_) {
        stream_->lowest_layer().close(ignored);
    }
}

void Outbound::direct(const Target& target, Done done) {
    done_ = std::move(done);
    auto self = shared_from_this();
    Resolver::of(executor_).resolve(
        target.host,
        guarded(self, [self, port = target.port](const std::error_code& error,
                                                 const Resolver::Addresses& addresses) {
            if (!self->done_) {
                return;
            }
            if (error) {
                self->finish(Result::HostNotFound, error.message());
                return;
            }
            std::vector<asio::ip::tcp::endpoint> endpoints;
            for (const auto& address : addresses) {
                endpoints.emplace_back(address, port);
            }
            asio::async_connect(
                self->socket_, endpoints,
                guarded(self, [self](const std::error_code& error, const asio::ip::tcp::endpoint&) {
                    if (!self->done_) {
                        return;
                    }
                    if (error) {
                        self->finish(Result::Unreachable, error.message());
                        return;
                    }
                    std::error_code ignored;
                    self->socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
                    self->finish(Result::Connected, "");
                }));
        }));
}

void Outbound::viaRelay(const Target& target, Done done) {
    done_ = std::move(done);
    request_ = relay_.request(trojan::Command::Connect, target);
    auto self = shared_from_this();
    dial_ = relay_.dial(executor_, guarded(self, [self](std::unique_ptr<TlsStream> stream,
                                                        const std::string& failure) {
                            self->dial_.reset();
                            if (!self->done_) {
                                return;
                            }
                            if (!stream) {
                                self->finish(Result::RelayFailed, failure);
                                return;
                            }
                            self->stream_ = std::move(stream);
                            self->finish(Result::Connected, "");
                        }));
}

void Outbound::carry(asio::ip::tcp::socket client, TunnelOptions options) {
    auto plain = std::make_unique<TcpSocket>(std::move(client));
    if (stream_) {
        if (options.firstBytes.empty() && !options.oneMessage) {
            options.gatherClientFirst = kGatherClientFirst;
        }
        options.firstBytes.insert(0, request_);
        options.firstAnswer = [&relay = relay_, executor = executor_](std::string_view bytes) {
            relay.answered(bytes, executor);
        };
        relay_.carrying(Tunnel<TcpSocket, TlsStream>::start(std::move(plain), std::move(stream_),
                                                            std::move(options)));
    } else {
        Tunnel<TcpSocket, TcpSocket>::start(
            std::move(plain), std::make_unique<TcpSocket>(std::move(socket_)), std::move(options));
    }
}

}  // namespace kestrix::core
