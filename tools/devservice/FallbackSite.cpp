/*
 * Accepts loopback connections and gives each one a Visit, which collects bytes until there is an
 * answer, writes it and shuts the socket down. After each read the whole head so far goes through
 * answerFor(), which keeps no state of its own. An empty result means "read more", so an answer is
 * never empty. Nothing owns a Visit except the handler it is waiting on.
 */
#include "tools/devservice/FallbackSite.h"

#include <array>
#include <asio/write.hpp>
#include <memory>
#include <string>

namespace kestrix::devservice {
namespace {

// Limit for an unfinished head: at 8191 bytes without its end reading goes on, at 8192 the answer
// is 400.
constexpr std::size_t kMaxHeadBytes = 8192;

constexpr std::string_view kPage =
    "<!DOCTYPE html>\n<html><head><title>Welcome</title></head>\n"
    "<body><p>It works.</p></body></html>\n";

std::string response(std::string_view status, std::string_view body) {
    std::string text = "HTTP/1.1 ";
    text += status;
    text += "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n";
    text += body;
    return text;
}

// Case matters and the target must begin with "/": "GET /a HTTP/1.1" passes, "get /a HTTP/1.1" and
// "POST / HTTP/1.1" do not.
bool isRequestLine(std::string_view line) {
    const bool get = line.starts_with("GET /") || line.starts_with("HEAD /");
    return get && (line.ends_with(" HTTP/1.1") || line.ends_with(" HTTP/1.0"));
}

class Visit : public std::enable_shared_from_this<Visit> {
public:
    explicit Visit(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    void read() {
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(chunk_),
                                [self](const std::error_code& error, std::size_t n) {
                                    // Also the end of the stream. Returning without a new read
                                    // drops the last reference, which destroys the Visit and
                                    // closes its socket.
                                    if (error) {
                                        return;
                                    }
                                    self->head_.append(self->chunk_.data(), n);
                                    self->answer_ = FallbackSite::answerFor(self->head_);
                                    if (self->answer_.empty()) {
                                        self->read();
                                    } else {
                                        self->send();
                                    }
                                });
    }

private:
    void send() {
        auto self = shared_from_this();
        // The buffer only points into answer_, so the text must be a member that outlives the
        // write; self sees to that.
        asio::async_write(socket_, asio::buffer(answer_),
                          [self](const std::error_code&, std::size_t) {
                              std::error_code ignored;
                              self->socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
                          });
    }

    asio::ip::tcp::socket socket_;
    std::array<char, 2048> chunk_{};
    std::string head_;
    std::string answer_;
};

}  // namespace

// The acceptor binds and listens here, so endpoint() knows the chosen port before start() is
// called.
FallbackSite::FallbackSite(asio::io_context& io)
    : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

void FallbackSite::start() {
    accept();
}

std::string FallbackSite::answerFor(std::string_view head) {
    const auto lineEnd = head.find("\r\n");
    if (lineEnd == std::string_view::npos) {
        return head.size() < kMaxHeadBytes ? "" : response("400 Bad Request", "");
    }
    // Checked before the head is complete, so a bad first line gets its 400 without waiting for
    // the blank line.
    if (!isRequestLine(head.substr(0, lineEnd))) {
        return response("400 Bad Request", "");
    }
    if (head.find("\r\n\r\n") == std::string_view::npos) {
        return head.size() < kMaxHeadBytes ? "" : response("400 Bad Request", "");
    }
    return response("200 OK", head.starts_with("HEAD ") ? "" : kPage);
}

void FallbackSite::accept() {
    acceptor_.async_accept([this](const std::error_code& error, asio::ip::tcp::socket socket) {
        // The acceptor was closed or cancelled. Other errors concern one attempt, and accepting
        // goes on.
        if (error == asio::error::operation_aborted) {
            return;
        }
        if (!error) {
            std::make_shared<Visit>(std::move(socket))->read();
        }
        accept();
    });
}

}  // namespace kestrix::devservice
