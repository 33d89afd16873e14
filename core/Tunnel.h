#pragma once

// Carries bytes between two connections, each a plain TCP socket or a TLS
// stream: client and destination for a direct connection, client and relay
// for one through the relay, the core and the destination inside a relay.
// Each direction ends on its own: end of input shuts down sending on the
// other side. TLS has no half close that every trojan peer honours, so a
// TLS side is not told: the client's end then only stops that direction,
// and the server's end closes both connections, as a trojan server does.
// When both directions have ended, on any error, or when nothing has moved
// either way for the idle limit, both connections are closed; once one
// direction has ended, the other has kHalfOpenIdle of silence at most (a
// relay never hears of the client's end, and would otherwise hold its
// connection for the whole idle limit).
//
// A direction holds a buffer only while data moves: it waits for its source
// to be readable with none, takes one from a small pool of the thread's,
// reads all that is there (every whole TLS record, up to the buffer's
// size), writes it in one write, reads again, and gives the buffer back
// once a read would wait. It reads again only once what it read has been
// written, so a peer that does not read holds up the other side instead of
// filling memory. A TLS side is carried by a TlsLink, which holds no
// buffer while idle either.
//
// Threads: the handlers run on the connections' executor, which must not run
// them concurrently (one thread, or a strand): a TLS stream's read and write
// share its state.

#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/IdleWatch.h"
#include "core/MessageEnd.h"
#include "core/TlsLink.h"

namespace kestrix::core {

using TcpSocket = asio::ip::tcp::socket;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

struct TunnelOptions {
    // Sent to the server side first, in one write, before anything the
    // client sends later.
    std::string firstBytes;
    // With firstBytes only a header (a relay request), what the client sends
    // within this time goes out in the same write; zero sends at once.
    std::chrono::milliseconds gatherClientFirst{0};
    // With oneMessage, only that message's bytes of the client are carried,
    // and the end of the server's side closes both connections.
    std::unique_ptr<relay::MessageEnd> oneMessage;
    // Sent to the client when the server side ends before it sent anything.
    std::string answerWhenSilent;
    // Called with the server side's first bytes.
    std::function<void(std::string_view)> firstAnswer;
    std::chrono::milliseconds idleLimit{0};
    // Held for the tunnel's life: the session's seat (core/Seats.h).
    std::shared_ptr<void> seat;
};

// What carries each kind of connection inside a tunnel.
template <typename Connection>
struct TunnelSide {
    using type = Connection;
};
template <>
struct TunnelSide<TlsStream> {
    using type = TlsLink;
};

template <typename Client, typename Server>
class Tunnel : public std::enable_shared_from_this<Tunnel<Client, Server>> {
public:
    using ClientSide = typename TunnelSide<Client>::type;
    using ServerSide = typename TunnelSide<Server>::type;

    static constexpr std::size_t kBufferBytes = 64 * 1024;
    static constexpr std::chrono::milliseconds kHalfOpenIdle{5'000};

    // A TLS stream must have finished its handshake.
    static std::shared_ptr<Tunnel> start(std::unique_ptr<Client> client,
                                         std::unique_ptr<Server> server, TunnelOptions options);

    Tunnel(std::unique_ptr<ClientSide> client, std::unique_ptr<ServerSide> server,
           TunnelOptions options);
    ~Tunnel();

    // For the handlers' guard and the idle watch: both close the tunnel.
    void fail() { close(); }
    void idle() { close(); }
    // Closes the tunnel when nothing has moved either way for `quiet`: after
    // a change of the network, a connection that carries nothing may be
    // dead without knowing it, and its client is better off with a new one.
    // True when it closed.
    bool dropIfQuiet(std::chrono::milliseconds quiet) {
        if (closed_ || idle_.quietFor() < quiet) {
            return false;
        }
        close();
        return true;
    }

private:
    template <typename From, typename To>
    struct Direction {
        From* from;
        To* to;
        std::unique_ptr<char[]> buffer{};  // while data moves
        std::size_t carried = 0;
        bool ended = false;
    };

    void gather();
    void sendFirst();
    template <typename From, typename To>
    void pump(Direction<From, To>& direction);
    template <typename From, typename To>
    void readNow(Direction<From, To>& direction);
    template <typename From, typename To>
    void arrived(Direction<From, To>& direction, std::size_t bytes);
    template <typename From, typename To>
    void ended(Direction<From, To>& direction);
    template <typename From, typename To>
    void write(Direction<From, To>& direction, std::size_t bytes);
    void close();

    std::unique_ptr<ClientSide> client_;
    std::unique_ptr<ServerSide> server_;
    TunnelOptions options_;
    asio::steady_timer gatherTimer_;
    IdleWatch idle_;
    Direction<ClientSide, ServerSide> up_{client_.get(), server_.get()};
    Direction<ServerSide, ClientSide> down_{server_.get(), client_.get()};
    bool gathering_ = false;
    bool closed_ = false;
};

extern template class Tunnel<TcpSocket, TcpSocket>;
extern template class Tunnel<TcpSocket, TlsStream>;
extern template class Tunnel<TlsStream, TcpSocket>;

}  // namespace kestrix::core
