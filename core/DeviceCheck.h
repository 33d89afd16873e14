#pragma once

// Finds out whether the relay knows the device. A trojan relay never refuses
// a password: it hands the connection to its own web site, whose answer the
// client then gets. So the core asks the relay to connect to the relay's
// own address and port and sends nothing more: a relay that knows the
// device reaches a TLS server there, which waits in silence for a
// handshake; one that does not passes the request to its web site, which
// answers it at once (with 400: a password hash is no HTTP request line).
// Bytes within kListen mean the device is refused; silence, or the end of
// the connection, mean it is not.
//
// Threads: the executor given, like the connections.

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "core/Tunnel.h"

namespace kestrix::core {

class RelayClient;

class DeviceCheck : public std::enable_shared_from_this<DeviceCheck> {
public:
    static constexpr std::chrono::seconds kListen{3};

    // `refused` is called when the relay answered for its web site.
    DeviceCheck(asio::any_io_executor executor, RelayClient& relay, std::function<void()> refused);
    void start();
    // For the handlers' guard.
    void fail() { close(); }

private:
    void connect(const std::vector<asio::ip::tcp::endpoint>& endpoints);
    void close();

    RelayClient& relay_;
    std::function<void()> refused_;
    asio::steady_timer timer_;
    std::unique_ptr<TlsStream> stream_;
    std::string request_;
    std::array<char, 64> answer_{};
    bool closed_ = false;
};

}  // namespace kestrix::core
