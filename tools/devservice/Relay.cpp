#include "tools/devservice/Relay.h"

#include <openssl/ssl.h>

#include "tools/devservice/RelayConnection.h"

namespace kestrix::devservice {

Relay::Relay(const std::filesystem::path& cert, const std::filesystem::path& key,
             const ServiceStore& store, ConsoleLog& console, std::string origin)
    : tls_(asio::ssl::context::tls_server),
      acceptor_(io_),
      store_(store),
      console_(console),
      origin_(std::move(origin)) {
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
    std::error_code error;
    tls_.use_certificate_chain_file(cert.string(), error);
    if (!error) {
        tls_.use_private_key_file(key.string(), asio::ssl::context::pem, error);
    }
    if (error) {
        throw std::runtime_error("the relay cannot use the certificate " + cert.string() +
                                 " with key " + key.string() + ": " + error.message());
    }
}

Relay::~Relay() {
    // Destroying a std::thread that is still joinable would end the process.
    stop();
}

int Relay::bind(int port) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                           static_cast<unsigned short>(port));
    std::error_code error;
    acceptor_.open(endpoint.protocol(), error);
    if (!error) {
        // Lets a restarted service bind a fixed port while old connections on it are still in
        // TIME_WAIT.
        acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
    }
    if (!error) {
        acceptor_.bind(endpoint, error);
    }
    if (!error) {
        acceptor_.listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        throw std::runtime_error("the relay cannot listen on 127.0.0.1:" + std::to_string(port) +
                                 ": " + error.message());
    }
    // Asks the socket, since `port` may have been 0.
    return acceptor_.local_endpoint().port();
}

void Relay::start() {
    // Both accepts are queued before the thread starts, because io_.run() returns as soon as it
    // has no work.
    fallback_.start();
    accept();
    thread_ = std::thread([this] { io_.run(); });
}

void Relay::stop() {
    // Pending operations are abandoned, not finished. A second call finds no joinable thread and
    // does nothing more, so the destructor may follow an explicit stop().
    io_.stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Relay::accept() {
    acceptor_.async_accept([this](const std::error_code& error, asio::ip::tcp::socket socket) {
        if (error == asio::error::operation_aborted) {
            return;
        }
        if (!error) {
            // Whatever befalls one connection, the port goes on accepting.
            try {
                std::make_shared<RelayConnection>(std::move(socket), tls_, store_, console_,
                                                  fallback_.endpoint(), origin_)
                    ->start();
            } catch (const std::exception& failure) {
                console_.note(std::string("relay: cannot serve a connection: ") + failure.what());
            }
        }
        accept();
    });
}

}  // namespace kestrix::devservice
