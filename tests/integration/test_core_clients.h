/*
 * Drives a proxy from the client side and supplies the servers it connects to, using a real curl
 * process and real sockets. A fetch takes the options of one proxy mode, adds the URL and returns
 * curl's status and output. RawConnection speaks SOCKS5 byte by byte, and SocksUdpClient uses one
 * as its control connection before it sends datagrams to the relay address the proxy names. The
 * echo servers bind to port zero, so a test must ask them for their port or endpoint. serveEcho
 * only queues its work and needs a running io_context, while the server classes bring their own
 * thread.
 */
#pragma once

// The clients and servers that the core's tests drive it with: curl through
// each proxy mode, a blocking connection of our own, and echo servers.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/Processes.h"

namespace kestrix::test {

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
inline std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

struct Fetch {
    // Stays -1 until a run has filled it in, so a default Fetch can't pass for a success, which
    // curl reports as 0.
    int curlStatus = -1;
    std::string output;  // the body, or curl's error message
};

// curl with none of the caller's proxy variables.
inline Fetch curl(std::vector<std::string> args) {
    // These go in front of the caller's arguments. The 15-second limit is shorter than the 30
    // seconds given to runProgram, so a stalled transfer normally ends with curl's own status and
    // message.
    args.insert(args.begin(), {"curl", "-sS", "--max-time", "15"});
    // curl heeds NO_PROXY even when a proxy is named on the command line, so an inherited list
    // with the test's host in it would send the fetch past the proxy.
    const auto result = runProgram(args,
                                   {{"NO_PROXY", ""},
                                    {"no_proxy", ""},
                                    {"ALL_PROXY", ""},
                                    {"all_proxy", ""},
                                    {"HTTP_PROXY", ""},
                                    {"http_proxy", ""}},
                                   std::chrono::seconds(30));
    return {result.status, result.output};
}

struct ProxyMode {
    const char* name;
    // A plain function pointer is enough because the lambdas in kModes capture nothing; the port
    // is known only once a test runs.
    std::vector<std::string> (*args)(int port);
};

inline const ProxyMode kModes[] = {
    {"SOCKS5 with the host name",
     [](int port) -> std::vector<std::string> {
         // curl sends the name unresolved, so the proxy sees the host name and does the lookup.
         return {"--socks5-hostname", "127.0.0.1:" + std::to_string(port)};
     }},
    {"SOCKS5 with the address",
     [](int port) -> std::vector<std::string> {
         // curl resolves the name itself and sends the proxy an address, so the proxy can't match
         // on the name in the SOCKS request.
         return {"--socks5", "127.0.0.1:" + std::to_string(port)};
     }},
    {"HTTP proxy, absolute URI",
     [](int port) -> std::vector<std::string> {
         return {"--proxy", "http://127.0.0.1:" + std::to_string(port)};
     }},
    {"HTTP proxy, CONNECT",
     [](int port) -> std::vector<std::string> {
         return {"--proxytunnel", "--proxy", "http://127.0.0.1:" + std::to_string(port)};
     }},
};

inline Fetch fetchThrough(const ProxyMode& mode, int port, const std::string& url) {
    auto args = mode.args(port);
    args.push_back(url);
    return curl(args);
}

// A blocking connection of the test's own on 127.0.0.1, each read bounded
// by `limit` so that a core that never answers fails the test, not hangs it.
class RawConnection {
public:
    explicit RawConnection(int port, std::chrono::milliseconds limit = std::chrono::seconds(10))
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // The limit is split into whole seconds and the rest in microseconds: 2500 ms becomes 2 s
        // and 500000 µs. A limit of zero would switch the time-out off, since the socket option
        // reads zero as "wait for ever".
        timeval timeout{static_cast<time_t>(limit.count() / 1000),
                        static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot connect to port " + std::to_string(port));
        }
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // A send may take only part of the bytes, so the loop drops what went out and offers the rest.
    // MSG_NOSIGNAL turns a write to a closed connection into an error, and so an exception, where
    // SIGPIPE would end the test process.
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                throw std::runtime_error("the connection failed while sending");
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // What arrives until `marker` is in it, the end, or the time-out.
    std::string receiveUntil(const std::string& marker) {
        std::string received;
        // The whole text is searched after each read, so a marker split over two reads is still
        // found. Bytes that arrived behind the marker are in the result too and won't be seen by a
        // later read.
        while (received.find(marker) == std::string::npos && receiveSome(received) > 0) {
        }
        return received;
    }
    // What arrives until the end of the connection; `ended` is false when
    // the time-out came first.
    std::string receiveToEnd(bool& ended) {
        std::string received;
        ssize_t n = 0;
        while ((n = receiveSome(received)) > 0) {
        }
        // Zero is an orderly end. On -1, errno separates the time-out from other errors such as a
        // reset, which count as an end as well; nothing may run between the last read and this
        // line that could change errno.
        ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return received;
    }
    // A SOCKS5 CONNECT to `host`:`port`; the reply code.
    int socks(const std::string& host, int port) {
        // The length is given because the text holds a zero byte, at which a plain C string would
        // stop. The three bytes offer one method, no authentication.
        send(std::string("\x05\x01\x00", 3));
        if (receiveExactly(2) != std::string("\x05\x00", 2)) {
            return -1;
        }
        // Takes a dotted IPv4 address only; a host name makes this throw.
        const auto address = asio::ip::make_address_v4(host).to_bytes();
        std::string request("\x05\x01\x00\x01", 4);
        request.append(reinterpret_cast<const char*>(address.data()), address.size());
        // The port goes high byte first: 443 is sent as 1 and 187.
        request += static_cast<char>(port >> 8);
        request += static_cast<char>(port & 0xff);
        send(request);
        // Ten bytes are a full reply with an IPv4 address: four of header, four of address, two of
        // port. Reading no more leaves the target's first bytes for the next call.
        const auto reply = receiveExactly(10);
        // Zero means connected. A reply cut short gives -1, the same as a refused greeting.
        return reply.size() == 10 ? static_cast<unsigned char>(reply[1]) : -1;
    }
    // Asks for no more than is still lacking, so later bytes stay in the socket. A result shorter
    // than asked means the connection ended, failed or timed out, and callers must check the size.
    std::string receiveExactly(std::size_t bytes) {
        std::string received;
        while (received.size() < bytes && receiveSome(received, bytes - received.size()) > 0) {
        }
        return received;
    }

private:
    ssize_t receiveSome(std::string& into, std::size_t most = 65536) {
        char buffer[65536];
        const auto n = ::recv(fd_, buffer, std::min(most, sizeof buffer), 0);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
        }
        return n;
    }

    int fd_;
};

// Echoes what each connection on `acceptor` sends until its end, then ends
// its own side; runs on the acceptor's io_context.
inline void serveEcho(asio::io_context& io, asio::ip::tcp::acceptor& acceptor) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                // The shared pointer keeps the socket alive inside its own coroutine while this
                // loop moves on to the next connection.
                auto socket = std::make_shared<asio::ip::tcp::socket>(
                    co_await acceptor.async_accept(asio::use_awaitable));
                asio::co_spawn(
                    io,
                    [socket]() -> asio::awaitable<void> {
                        std::array<char, 8192> buffer;
                        for (;;) {
                            std::error_code error;
                            const auto n = co_await socket->async_read_some(
                                asio::buffer(buffer),
                                asio::redirect_error(asio::use_awaitable, error));
                            // The end of the peer's stream arrives here as an error too, so a
                            // normal close and a failed read leave the loop the same way.
                            if (error) {
                                break;
                            }
                            // Each block is written in full before the next read, which keeps the
                            // order and lets the buffer be reused. A failed write throws and ends
                            // this connection's coroutine alone.
                            co_await asio::async_write(*socket, asio::buffer(buffer.data(), n),
                                                       asio::use_awaitable);
                        }
                        std::error_code ignored;
                        // Only the sending side is shut, after the last echo is written, so the
                        // peer can read everything and then see the end.
                        socket->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                    },
                    asio::detached);
            }
        },
        asio::detached);
}

// An echo server on `host` with a thread of its own, for the blocking tests.
class EchoServer {
public:
    explicit EchoServer(const std::string& host)
        : acceptor_(io_, {asio::ip::make_address(host), 0}), work_(io_.get_executor()) {
        // The accept loop is queued before the thread starts, so run() has work from the
        // beginning. The acceptor already listens, and a client may connect at once.
        serveEcho(io_, acceptor_);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~EchoServer() {
        // stop() makes run() return even with connections open. The join must come before the
        // members go, because the thread uses them.
        io_.stop();
        thread_.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }

private:
    // Declared first so that it is destroyed last, after the acceptor and the work guard that
    // depend on it.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// A UDP echo server on `host` with a thread of its own.
class UdpEchoServer {
public:
    explicit UdpEchoServer(const std::string& host)
        : socket_(io_, {asio::ip::make_address(host), 0}) {
        thread_ = std::thread([this] {
            // Larger than any UDP payload over IPv4, so a datagram is never cut.
            std::array<char, 65536> buffer;
            for (;;) {
                asio::ip::udp::endpoint from;
                std::error_code error;
                const auto n = socket_.receive_from(asio::buffer(buffer), from, 0, error);
                // This is the only way out of the loop. An error from send_to is overwritten by
                // the next receive and doesn't stop the server.
                if (error) {
                    return;
                }
                socket_.send_to(asio::buffer(buffer.data(), n), from, 0, error);
            }
        });
    }
    ~UdpEchoServer() {
        std::error_code ignored;
        // The thread sits in a blocking receive and no io_context runs here, so closing the socket
        // is what brings it out before the join.
        socket_.shutdown(asio::ip::udp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        thread_.join();
    }
    asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }

private:
    asio::io_context io_;
    asio::ip::udp::socket socket_;
    std::thread thread_;
};

// A SOCKS5 UDP ASSOCIATE through the proxy on 127.0.0.1:`proxyPort`, with
// blocking sockets; the control connection stays open while it lives.
class SocksUdpClient {
public:
    explicit SocksUdpClient(int proxyPort)
        : control_(proxyPort), udp_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        control_.send(std::string("\x05\x01\x00", 3));
        if (control_.receiveExactly(2) != std::string("\x05\x00", 2)) {
            throw std::runtime_error("the proxy refused the SOCKS5 greeting");
        }
        // The same layout as a CONNECT request, with command 3. The zero address and port leave
        // open where the client will send from.
        control_.send(std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
        const auto reply = control_.receiveExactly(10);
        // Byte 3 is the address type; it must be IPv4, since the next lines read exactly four
        // address bytes.
        if (reply.size() != 10 || reply[1] != 0 || reply[3] != 1) {
            throw std::runtime_error("the proxy refused UDP ASSOCIATE");
        }
        asio::ip::address_v4::bytes_type address;
        std::copy(reply.begin() + 4, reply.begin() + 8, address.begin());
        // The bytes are made unsigned before the shift because char may be signed: 0xC3 and 0x50
        // must give 50000, and a negative first byte would spoil it.
        relay_ = {asio::ip::address_v4(address),
                  static_cast<unsigned short>(static_cast<unsigned char>(reply[8]) << 8 |
                                              static_cast<unsigned char>(reply[9]))};
    }

    // Sends `payload` to `to` (IPv4) and returns the payload of the answer
    // that came from there, or nothing within three seconds.
    std::string exchange(const asio::ip::udp::endpoint& to, const std::string& payload) {
        // Two reserved bytes, fragment number 0 and type IPv4. With address and port the header is
        // ten bytes, the size checked and cut off below.
        std::string datagram("\x00\x00\x00\x01", 4);
        const auto address = to.address().to_v4().to_bytes();
        datagram.append(reinterpret_cast<const char*>(address.data()), address.size());
        datagram += static_cast<char>(to.port() >> 8);
        datagram += static_cast<char>(to.port() & 0xff);
        datagram += payload;
        udp_.send_to(asio::buffer(datagram), relay_);
        pollfd ready{udp_.native_handle(), POLLIN, 0};
        if (::poll(&ready, 1, 3000) != 1) {
            return "";
        }
        std::array<char, 65536> buffer;
        asio::ip::udp::endpoint from;
        std::error_code error;
        const auto n = udp_.receive_from(asio::buffer(buffer), from, 0, error);
        const std::string answer(buffer.data(), error ? 0 : n);
        // The size check comes first because compare and substr throw when they start beyond the
        // end. The header must name the target just addressed. One datagram is read per call, so
        // an answer from elsewhere gives an empty result and isn't skipped; an empty echo looks
        // the same.
        if (answer.size() < 10 || answer.compare(0, 4, datagram, 0, 4) != 0 ||
            answer.compare(4, 6, datagram, 4, 6) != 0) {
            return "";
        }
        return answer.substr(10);
    }

private:
    RawConnection control_;
    // Must stand before udp_, which is built on it.
    asio::io_context io_;
    asio::ip::udp::socket udp_;
    asio::ip::udp::endpoint relay_;
};

}  // namespace kestrix::test
