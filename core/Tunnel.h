#pragma once

// Carries bytes between two plain TCP connections, for destinations that go
// direct. Each direction ends on its own (end of input shuts down sending on
// the other side); when both have ended, on any error, or when nothing has
// moved either way for the idle limit, both connections are closed.
//
// One buffer per direction, and a direction reads again only once what it
// read has been written, so a peer that does not read holds up the other
// side instead of filling memory.
//
// Threads: the handlers run on the sockets' executor.

#include <array>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/IdleWatch.h"
#include "core/MessageEnd.h"

namespace kestrix::core {

class Tunnel : public std::enable_shared_from_this<Tunnel> {
public:
    // `firstBytes` were read from `client` already and go to `server` first.
    // With `oneMessage`, only that message's bytes of the client are
    // carried, and the end of the server's side closes both connections.
    static void start(asio::ip::tcp::socket client, asio::ip::tcp::socket server,
                      std::string firstBytes, std::chrono::milliseconds idleLimit,
                      std::unique_ptr<relay::MessageEnd> oneMessage = nullptr);

    Tunnel(asio::ip::tcp::socket client, asio::ip::tcp::socket server,
           std::unique_ptr<relay::MessageEnd> oneMessage);

    // For the handlers' guard and the idle watch: both close the tunnel.
    void fail() { close(); }
    void idle() { close(); }

private:
    static constexpr std::size_t kBufferBytes = 64 * 1024;

    struct Direction {
        asio::ip::tcp::socket* from;
        asio::ip::tcp::socket* to;
        std::array<char, kBufferBytes> buffer{};
        bool ended = false;
    };

    void pump(Direction& direction);
    void arrived(Direction& direction, std::size_t bytes);
    void ended(Direction& direction);
    void write(Direction& direction, std::size_t bytes);
    void close();

    asio::ip::tcp::socket client_;
    asio::ip::tcp::socket server_;
    std::string firstBytes_;
    std::unique_ptr<relay::MessageEnd> oneMessage_;
    IdleWatch idle_;
    Direction up_{&client_, &server_};
    Direction down_{&server_, &client_};
    bool closed_ = false;
};

}  // namespace kestrix::core
