#pragma once

// The small web site behind the relay: a connection whose first bytes are
// not a trojan request with a known password goes here, every byte of it,
// as a trojan server hands such a connection to its web server. To anyone
// probing the relay's port it is a plain HTTPS site: a GET or HEAD gets a
// small page, anything else 400.
//
// Threads: the io_context given, which runs on the relay's thread.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace kestrix::devservice {

class FallbackSite {
public:
    // Listens on 127.0.0.1 at a free port. Throws std::system_error.
    explicit FallbackSite(asio::io_context& io);
    asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    void start();

    // The answer to what has arrived of a request's head; empty while more
    // is needed.
    static std::string answerFor(std::string_view head);

private:
    void accept();

    asio::ip::tcp::acceptor acceptor_;
};

}  // namespace kestrix::devservice
