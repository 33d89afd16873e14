#pragma once

// What every connection to the relay shares: the relay's address, the
// device's password and the TLS client context. The relay's certificate must
// chain to the CA bundle beside the geo data files (CoreConfig::caBundle)
// and name the relay host ("ssl"."sni" when set, else "remote_addr");
// verification is never switched off.
//
// Threads: read-only after construction.

#include <asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "core/CoreConfig.h"
#include "core/FramedTunnel.h"
#include "core/Target.h"

namespace kestrix::core {

class RelayClient {
public:
    // Throws ConfigError when the CA bundle cannot be read.
    explicit RelayClient(const CoreConfig& config);

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    // A TLS stream set up to verify the relay, not yet connected.
    std::unique_ptr<relay::TlsStream> newStream(const asio::any_io_executor& executor);
    // The relay protocol's opening for `target`.
    std::string opening(const Target& target) const;

private:
    std::string host_;
    std::uint16_t port_;
    std::string serverName_;
    std::string password_;
    asio::ssl::context context_;
};

}  // namespace kestrix::core
