#pragma once

// Carries bytes between two plain TCP connections, for destinations that go
// direct. Each direction ends on its own (end of input shuts down sending on
// the other side); when both have ended, or on any error, both connections
// are closed.
//
// Threads: the handlers run on the sockets' executor.

#include <array>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>

namespace kestrix::core {

class Tunnel : public std::enable_shared_from_this<Tunnel> {
public:
    // `firstBytes` were read from `client` already and go to `server` first.
    static void start(asio::ip::tcp::socket client, asio::ip::tcp::socket server,
                      std::string firstBytes = {});

    Tunnel(asio::ip::tcp::socket client, asio::ip::tcp::socket server);

private:
    static constexpr std::size_t kBufferBytes = 64 * 1024;

    struct Direction {
        asio::ip::tcp::socket* from;
        asio::ip::tcp::socket* to;
        std::array<char, kBufferBytes> buffer{};
        bool ended = false;
    };

    void pump(Direction& direction);
    void write(Direction& direction, std::size_t bytes);
    void close();

    asio::ip::tcp::socket client_;
    asio::ip::tcp::socket server_;
    std::string firstBytes_;
    Direction up_{&client_, &server_};
    Direction down_{&server_, &client_};
    bool closed_ = false;
};

}  // namespace kestrix::core
