#pragma once

// The way out for one client connection: a direct TCP connection to the
// destination, or a verified TLS connection to the relay. Once connected,
// carry() hands the client connection and the way out to a tunnel, and the
// Outbound is done.
//
// A trojan relay never answers its request: through the relay, Connected
// means the relay was reached and proved who it is, within RelayDial's
// limit. The request goes with the client's first bytes in the tunnel's
// first write.
//
// Threads: the handlers run on the executor given; cancel() must be called
// there too.

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/RelayClient.h"
#include "core/RelayDial.h"
#include "core/Target.h"
#include "core/Tunnel.h"

namespace kestrix::core {

class Outbound : public std::enable_shared_from_this<Outbound> {
public:
    enum class Result {
        Connected,
        HostNotFound,
        Unreachable,
        RelayFailed,  // no working TLS connection to the relay
    };
    // `detail` says what failed, for the log; it holds no secret.
    using Done = std::function<void(Result result, const std::string& detail)>;

    // How long a relayed connection whose client has sent nothing yet waits
    // for the client's first bytes before the request goes alone (a client
    // whose server speaks first pays this once).
    static constexpr std::chrono::milliseconds kGatherClientFirst{50};

    Outbound(asio::any_io_executor executor, RelayClient& relay);

    void direct(const Target& target, Done done);
    void viaRelay(const Target& target, Done done);
    // Stops whatever is under way; `done` is then not called.
    void cancel();
    // After Connected. Through the relay the request goes first, with the
    // client's first bytes.
    void carry(asio::ip::tcp::socket client, TunnelOptions options);
    // For the handlers' guard: reported as a failed relay connection.
    void fail();

private:
    void finish(Result result, const std::string& detail);

    asio::any_io_executor executor_;
    RelayClient& relay_;
    asio::ip::tcp::socket socket_;       // direct
    std::shared_ptr<RelayDial> dial_;    // via the relay, until connected
    std::unique_ptr<TlsStream> stream_;  // via the relay
    std::string request_;
    Done done_;
};

}  // namespace kestrix::core
