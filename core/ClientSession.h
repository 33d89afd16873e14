#pragma once

// One client connection on the local port, from its first byte until it is
// handed to a tunnel: tells SOCKS5 (first byte 5) from HTTP, reads the
// request, routes the destination, opens the way out and answers the client
// in its own protocol. The whole set-up must finish within the set-up limit.
//
// Threads: the io_context's single thread.

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/Limits.h"
#include "core/MessageEnd.h"
#include "core/Outbound.h"
#include "core/RelayClient.h"
#include "core/Router.h"
#include "core/Seats.h"

namespace kestrix::core {

class ClientSession : public std::enable_shared_from_this<ClientSession> {
public:
    // `seat` is held until the connection closes, or passed on with it.
    ClientSession(asio::ip::tcp::socket client, const Router& router, RelayClient& relay,
                  const Limits& limits, Seats& seats, Seats::Seat seat, std::uint64_t number);
    void start();
    // For the handlers' guard: closes the connection.
    void fail() { close(); }
    // Open, and its client has not finished its request yet.
    bool waitingForRequest() const { return !finished_ && !requestRead_; }
    // Closes a connection that is waiting for its request, to seat another.
    void evict();

private:
    enum class Protocol { Socks, HttpConnect, HttpForward };
    using Step = void (ClientSession::*)();

    void readMore(Step next);
    void dispatch();
    void socksGreeting();
    void socksRequest();
    void httpHead();
    void route();
    void connected(Outbound::Result result, const std::string& detail);
    void refuse(Outbound::Result result, const std::string& detail);
    void blocked();
    // Sends `bytes`; then `next`, or drain() when there is none.
    void answer(std::string bytes, Step next);
    void drain();
    void carry();
    void close();

    asio::ip::tcp::socket client_;
    const Router& router_;
    RelayClient& relay_;
    const Limits& limits_;
    Seats& seats_;
    Seats::Seat seat_;
    std::uint64_t number_;
    asio::steady_timer timer_;
    std::array<char, 4096> chunk_{};
    std::string in_;          // read and not consumed yet
    std::string answer_;      // being sent to the client
    std::string firstBytes_;  // for the destination, before the client's next bytes
    std::unique_ptr<relay::MessageEnd> oneMessage_;  // the forwarded request's end
    Protocol protocol_ = Protocol::Socks;
    Target target_;
    std::shared_ptr<Outbound> outbound_;
    bool requestRead_ = false;
    bool finished_ = false;  // closed, or handed to a tunnel
};

}  // namespace kestrix::core
