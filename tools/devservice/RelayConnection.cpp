#include "tools/devservice/RelayConnection.h"

#include <algorithm>
#include <asio/connect.hpp>
#include <cctype>
#include <optional>
#include <vector>

#include "core/Guarded.h"
#include "core/HostAddress.h"
#include "tools/devservice/RelayUdp.h"

namespace kestrix::devservice {
namespace {

using core::guarded;

// The longest request: hash, CR LF, command, type, 1 + 255 host bytes,
// port, CR LF.
constexpr std::size_t kMaxRequestBytes = trojan::kHashBytes + 2 + 1 + 1 + 256 + 2 + 2;

}  // namespace

RelayConnection::RelayConnection(asio::ip::tcp::socket socket, asio::ssl::context& tls,
                                 const ServiceStore& store, ConsoleLog& console,
                                 asio::ip::tcp::endpoint fallback, const std::string& origin)
    : stream_(std::make_unique<core::TlsStream>(std::move(socket), tls)),
      store_(store),
      console_(console),
      fallback_(fallback),
      origin_(origin),
      timer_(stream_->get_executor()),
      destination_(std::make_unique<asio::ip::tcp::socket>(stream_->get_executor())) {}

void RelayConnection::start() {
    std::error_code ignored;
    stream_->lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
    // One limit for the whole setup, including name lookup and connecting. It is not restarted
    // between steps, so a client that sends single bytes slowly gains no time.
    timer_.expires_after(kSetupLimit);
    auto self = shared_from_this();
    timer_.async_wait(guarded(self, [self](const std::error_code& error) {
        // Cancelling reports an error here. finished_ is needed as well: the timer may have
        // expired, with its handler already queued, just before it was cancelled.
        if (!error && !self->finished_) {
            self->close();
        }
    }));
    stream_->async_handshake(
        asio::ssl::stream_base::server, guarded(self, [self](const std::error_code& error) {
            // A handler can still run after close() or a handover, so each one checks this before
            // using any member.
            if (self->finished_) {
                return;
            }
            if (error) {
                self->console_.note("relay: TLS handshake failed: " + error.message());
                self->close();
                return;
            }
            self->readRequest();
        }));
}

void RelayConnection::readRequest() {
    auto self = shared_from_this();
    stream_->async_read_some(asio::buffer(chunk_),
                             guarded(self, [self](const std::error_code& error, std::size_t n) {
                                 if (self->finished_) {
                                     return;
                                 }
                                 if (error) {
                                     self->close();
                                     return;
                                 }
                                 self->in_.append(self->chunk_.data(), n);
                                 self->checkRequest();
                             }));
}

void RelayConnection::checkRequest() {
    request_ = trojan::parseRequest(in_);
    if (request_.state == trojan::ParseState::Incomplete && in_.size() < kMaxRequestBytes) {
        readRequest();
        return;
    }
    if (request_.state != trojan::ParseState::Complete) {
        console_.note("relay: a connection that is no trojan request goes to the fallback site");
        toFallback();
        return;
    }
    if (!store_.isRelayDevice(request_.hash)) {
        console_.note("relay: a device that is not registered on a node goes to the fallback site");
        toFallback();
        return;
    }
    if (request_.command == trojan::Command::UdpAssociate) {
        finished_ = true;
        timer_.cancel();
        std::make_shared<RelayUdp>(std::move(stream_), in_.substr(request_.consumed), console_)
            ->start(kIdleLimit);
        return;
    }
    const std::string& host = request_.target.host;
    const bool toOrigin = !origin_.empty() && host.size() == origin_.size() &&
                          std::equal(host.begin(), host.end(), origin_.begin(), [](char a, char b) {
                              return std::tolower(static_cast<unsigned char>(a)) ==
                                     std::tolower(static_cast<unsigned char>(b));
                          });
    // Loopback only, and told without a look-up: a name other than the
    // origin's and localhost's is refused as it is, rather than asked of a
    // name server first.
    auto addresses = toOrigin ? std::optional<std::vector<asio::ip::address>>(
                                    {asio::ip::make_address_v4("127.0.0.1")})
                              : core::addressesWithoutLookup(host);
    std::vector<asio::ip::tcp::endpoint> endpoints;
    for (const auto& address : addresses.value_or(std::vector<asio::ip::address>{})) {
        endpoints.emplace_back(address, request_.target.port);
    }
    connect(endpoints);
}

void RelayConnection::toFallback() {
    auto self = shared_from_this();
    destination_->async_connect(fallback_, guarded(self, [self](const std::error_code& error) {
                                    if (self->finished_) {
                                        return;
                                    }
                                    if (error) {
                                        self->close();
                                        return;
                                    }
                                    // The whole of in_, request bytes included, so that the site
                                    // judges exactly what the client sent.
                                    self->carry(std::move(self->in_));
                                }));
}

void RelayConnection::connect(const std::vector<asio::ip::tcp::endpoint>& endpoints) {
    std::vector<asio::ip::tcp::endpoint> loopback;
    for (const auto& endpoint : endpoints) {
        if (endpoint.address().is_loopback()) {
            loopback.push_back(endpoint);
        }
    }
    if (loopback.empty()) {
        console_.note("relay: refused " + request_.target.text() + ": not a loopback address");
        close();
        return;
    }
    auto self = shared_from_this();
    asio::async_connect(
        *destination_, loopback,
        guarded(self, [self](const std::error_code& error, const asio::ip::tcp::endpoint&) {
            if (self->finished_) {
                return;
            }
            if (error) {
                self->console_.note("relay: cannot reach " + self->request_.target.text() + ": " +
                                    error.message());
                self->close();
                return;
            }
            std::error_code ignored;
            self->destination_->set_option(asio::ip::tcp::no_delay(true), ignored);
            self->console_.note("relay: carrying a connection to " + self->request_.target.text());
            self->carry(self->in_.substr(self->request_.consumed));
        }));
}

void RelayConnection::carry(std::string firstBytes) {
    // Ends this object's part. The setup timer must not cut a running tunnel, which has its own
    // idle limit, and close() does nothing from here on.
    finished_ = true;
    timer_.cancel();
    core::TunnelOptions options;
    options.firstBytes = std::move(firstBytes);
    options.idleLimit = kIdleLimit;
    core::Tunnel<core::TlsStream, asio::ip::tcp::socket>::start(
        std::move(stream_), std::move(destination_), std::move(options));
}

void RelayConnection::close() {
    if (finished_) {
        return;
    }
    finished_ = true;
    timer_.cancel();
    std::error_code ignored;
    destination_->close(ignored);
    stream_->lowest_layer().close(ignored);
}

}  // namespace kestrix::devservice
