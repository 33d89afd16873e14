#include "core/TlsLink.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <cstring>
#include <utility>

namespace kestrix::core {

TlsLink::TlsLink(std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> stream)
    : socket_(std::move(stream->next_layer())), ssl_(stream->native_handle()) {
    // The stream frees its reference with itself; this one keeps the
    // connection's state.
    SSL_up_ref(ssl_);
    // Records the stream had taken from the socket wait in its BIO pair:
    // decrypted now, they go out before anything read later. A record only
    // partly there stays in OpenSSL's own buffer and is completed from the
    // socket.
    std::array<char, 4096> chunk{};
    for (;;) {
        ERR_clear_error();
        std::size_t n = 0;
        if (SSL_read_ex(ssl_, chunk.data(), chunk.size(), &n) != 1) {
            break;
        }
        received_.append(chunk.data(), n);
    }
    ERR_clear_error();
    std::error_code ignored;
    socket_.non_blocking(true, ignored);
    BIO* bio = BIO_new_socket(static_cast<int>(socket_.native_handle()), BIO_NOCLOSE);
    SSL_set_bio(ssl_, bio, bio);  // frees the BIO pair's half that the SSL held
    stream.reset();
}

TlsLink::~TlsLink() {
    SSL_free(ssl_);
}

void TlsLink::sendCloseNotify() {
    if (!socket_.is_open() || SSL_is_init_finished(ssl_) != 1 ||
        (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) != 0) {
        return;
    }
    // The socket is non-blocking: an alert that does not fit is dropped.
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

void TlsLink::close() {
    std::error_code ignored;
    socket_.close(ignored);
}

// SSL_pending, not SSL_has_pending: the latter counts a record only partly
// there, which waiting on the socket completes; OpenSSL (no read-ahead)
// keeps no whole record unread beyond the decrypted bytes SSL_pending counts.
void TlsLink::waitReadable(Done done) {
    if (!received_.empty() || SSL_pending(ssl_) > 0) {
        asio::post(socket_.get_executor(), [done = std::move(done)] { done({}); });
        return;
    }
    socket_.async_wait(
        readWantsWrite_ ? asio::ip::tcp::socket::wait_write : asio::ip::tcp::socket::wait_read,
        [done = std::move(done)](const std::error_code& error) { done(error); });
}

std::error_code TlsLink::failure(int result) {
    switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return asio::error::would_block;
        case SSL_ERROR_ZERO_RETURN:
            return asio::error::eof;
        case SSL_ERROR_SYSCALL:
            // The socket ended (or failed) under the record layer, with no
            // close_notify: an end all the same, as trojan relays close.
            if (ERR_peek_error() == 0) {
                return asio::ssl::error::stream_truncated;
            }
            break;
        default:
            break;
    }
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
    if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return asio::ssl::error::stream_truncated;
    }
#endif
    return {static_cast<int>(code), asio::error::get_ssl_category()};
}

std::size_t TlsLink::readSome(char* data, std::size_t size, std::error_code& error) {
    error.clear();
    std::size_t got = std::min(size, received_.size());
    if (got > 0) {
        std::memcpy(data, received_.data(), got);
        received_.erase(0, got);
    }
    readWantsWrite_ = false;
    while (got < size) {
        ERR_clear_error();
        std::size_t n = 0;
        const int result = SSL_read_ex(ssl_, data + got, size - got, &n);
        if (result == 1) {
            got += n;
            continue;
        }
        readWantsWrite_ = SSL_get_error(ssl_, result) == SSL_ERROR_WANT_WRITE;
        const std::error_code stopped = failure(result);
        // What came before a stop is handed out first; the stop itself
        // comes again with the next read.
        if (got == 0) {
            error = stopped;
        }
        if (stopped == asio::error::would_block) {
            SSL_free_buffers(ssl_);
        }
        break;
    }
    return got;
}

void TlsLink::write(const char* data, std::size_t size, Done done) {
    writeMore(data, size, std::move(done));
}

void TlsLink::writeMore(const char* data, std::size_t size, Done done) {
    while (size > 0) {
        ERR_clear_error();
        std::size_t n = 0;
        const int result = SSL_write_ex(ssl_, data, size, &n);
        if (result == 1) {
            data += n;
            size -= n;
            continue;
        }
        const int kind = SSL_get_error(ssl_, result);
        const std::error_code error = failure(result);
        if (error != asio::error::would_block) {
            asio::post(socket_.get_executor(), [done = std::move(done), error] { done(error); });
            return;
        }
        socket_.async_wait(
            kind == SSL_ERROR_WANT_READ ? asio::ip::tcp::socket::wait_read
                                        : asio::ip::tcp::socket::wait_write,
            [this, data, size, done = std::move(done)](const std::error_code& waitError) mutable {
                if (waitError) {
                    done(waitError);
                } else {
                    writeMore(data, size, std::move(done));
                }
            });
        return;
    }
    SSL_free_buffers(ssl_);
    asio::post(socket_.get_executor(), [done = std::move(done)] { done({}); });
}

}  // namespace kestrix::core
