#pragma once

// A TLS connection after its handshake, as a tunnel carries it: OpenSSL
// reads and writes the socket itself, so that an idle connection holds no
// buffer of its own. Asio's stream keeps four buffers of 17 KiB for its whole
// life (two of its own, two in the BIO pair between it and OpenSSL); taking
// the connection over from it frees them, and OpenSSL's record buffers come
// and go with the data (SSL_MODE_RELEASE_BUFFERS, which Asio sets).
//
// Threads: the socket's executor, one handler at a time, as the stream's.

#include <openssl/ssl.h>

#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace kestrix::core {

class TlsLink {
public:
    using Done = std::function<void(const std::error_code&)>;

    // Takes the connection over from `stream`, which must have finished its
    // handshake and have no read or write under way. What the stream had
    // received and not handed out yet is read first.
    explicit TlsLink(std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> stream);
    ~TlsLink();
    TlsLink(const TlsLink&) = delete;
    TlsLink& operator=(const TlsLink&) = delete;

    asio::ip::tcp::socket& socket() { return socket_; }
    // `done` once a read could return something (or fail); it may still
    // find only part of a record and say would_block.
    void waitReadable(Done done);
    // What has arrived, up to `size` bytes: every whole record there is,
    // not only the first. asio::error::would_block when nothing is whole
    // yet, eof at the peer's close_notify, asio::ssl::error::stream_truncated
    // when the socket ends without one.
    std::size_t readSome(char* data, std::size_t size, std::error_code& error);
    // Writes all of `size` bytes, which must stay put until `done`.
    void write(const char* data, std::size_t size, Done done);
    // Sends a close_notify if the socket takes it at once (it never waits);
    // the caller closes the socket then. OpenSSL takes a connection that
    // ends without one for a failure and forgets its session, so that a
    // relay would refuse the session tickets it gave on that connection
    // (RelayClient keeps them to resume with).
    void sendCloseNotify();
    void close();

private:
    void writeMore(const char* data, std::size_t size, Done done);
    std::error_code failure(int result);

    asio::ip::tcp::socket socket_;
    SSL* ssl_ = nullptr;
    std::string received_;  // plain text the stream had decrypted already
    bool readWantsWrite_ = false;
};

}  // namespace kestrix::core
