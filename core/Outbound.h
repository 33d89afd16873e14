#pragma once

// The way out for one client connection: a direct TCP connection to the
// destination, or a relay connection that has accepted the destination.
// Once connected, carry() hands the client connection and the way out to a
// tunnel, and the Outbound is done.
//
// Threads: the handlers run on the executor given; cancel() must be called
// there too.

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/FramedTunnel.h"
#include "core/RelayClient.h"
#include "core/Target.h"

namespace kestrix::core {

class Outbound : public std::enable_shared_from_this<Outbound> {
public:
    enum class Result {
        Connected,
        HostNotFound,
        Unreachable,
        RelayFailed,    // no working TLS connection to the relay
        DeviceRefused,  // the relay does not know the password
        NotAllowed,     // the relay will not go to that destination
    };
    // `detail` says what failed, for the log; it holds no secret.
    using Done = std::function<void(Result result, const std::string& detail)>;

    Outbound(asio::any_io_executor executor, RelayClient& relay);

    void direct(const Target& target, Done done);
    void viaRelay(const Target& target, Done done);
    // Stops whatever is under way; `done` is then not called.
    void cancel();
    // After Connected. `idleLimit` and `oneMessage` as for Tunnel.
    void carry(asio::ip::tcp::socket client, std::string firstBytes,
               std::chrono::milliseconds idleLimit, std::unique_ptr<relay::MessageEnd> oneMessage);
    // For the handlers' guard: reported as a failed relay connection.
    void fail();

private:
    void finish(Result result, const std::string& detail);
    // False when cancelled, or after reporting `error` as RelayFailed.
    bool stillWanted(const std::error_code& error, const std::string& failure);
    void connectRelay(const asio::ip::tcp::resolver::results_type& endpoints);
    void handshake();
    void sendOpening();
    void readStatus();

    asio::any_io_executor executor_;
    RelayClient& relay_;
    asio::ip::tcp::resolver resolver_;
    asio::ip::tcp::socket socket_;              // direct
    std::unique_ptr<relay::TlsStream> stream_;  // via the relay
    std::string opening_;
    unsigned char status_ = 0;
    Done done_;
};

}  // namespace kestrix::core
