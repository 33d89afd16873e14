#include "core/DeviceCheck.h"

#include <asio/connect.hpp>
#include <asio/write.hpp>

#include "core/Guarded.h"
#include "core/RelayClient.h"
#include "core/Resolver.h"

namespace kestrix::core {

DeviceCheck::DeviceCheck(asio::any_io_executor executor, RelayClient& relay,
                         std::function<void()> refused)
    : relay_(relay),
      refused_(std::move(refused)),
      timer_(executor),
      stream_(relay.newStream(executor)),
      request_(relay.request(trojan::Command::Connect, {relay.host(), relay.port()})) {}

void DeviceCheck::start() {
    auto self = shared_from_this();
    timer_.expires_after(kListen + std::chrono::seconds(10));
    timer_.async_wait(guarded(self, [self](const std::error_code& error) {
        if (!error) {
            self->close();
        }
    }));
    Resolver::of(timer_.get_executor())
        .resolve(relay_.host(), guarded(self, [self](const std::error_code& error,
                                                     const Resolver::Addresses& addresses) {
                     if (error || self->closed_) {
                         self->close();
                         return;
                     }
                     std::vector<asio::ip::tcp::endpoint> endpoints;
                     for (const auto& address : addresses) {
                         endpoints.emplace_back(address, self->relay_.port());
                     }
                     self->connect(endpoints);
                 }));
}

void DeviceCheck::connect(const std::vector<asio::ip::tcp::endpoint>& endpoints) {
    auto self = shared_from_this();
    asio::async_connect(
        stream_->lowest_layer(), endpoints,
        guarded(self, [self](const std::error_code& error, const asio::ip::tcp::endpoint&) {
            if (error || self->closed_) {
                self->close();
                return;
            }
            self->stream_->async_handshake(
                asio::ssl::stream_base::client, guarded(self, [self](const std::error_code& error) {
                    if (error || self->closed_) {
                        self->close();
                        return;
                    }
                    asio::async_write(
                        *self->stream_, asio::buffer(self->request_),
                        guarded(self, [self](const std::error_code& error, std::size_t) {
                            if (error || self->closed_) {
                                self->close();
                                return;
                            }
                            self->timer_.expires_after(kListen);
                            self->timer_.async_wait(
                                guarded(self, [self](const std::error_code& error) {
                                    if (!error) {
                                        self->close();
                                    }
                                }));
                            self->stream_->async_read_some(
                                asio::buffer(self->answer_),
                                guarded(self, [self](const std::error_code& error, std::size_t) {
                                    if (!error && !self->closed_) {
                                        self->refused_();
                                    }
                                    self->close();
                                }));
                        }));
                }));
        }));
}

void DeviceCheck::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    timer_.cancel();
    std::error_code ignored;
    stream_->lowest_layer().close(ignored);
}

}  // namespace kestrix::core
