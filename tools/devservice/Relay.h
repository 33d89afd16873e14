#pragma once

// The service's relay: a TLS port on 127.0.0.1, with the service's own
// certificate, that the proxy core connects to. Each connection is a
// RelayConnection speaking the trojan protocol (core/README.md); connections
// that do not go to the fallback site.
//
// `origin`, when not empty, is a host name that the relay takes for
// 127.0.0.1: a name of no loopback address, which a router that sends
// private addresses direct still sends to the relay, so that the service's
// own sites can be fetched through it.
//
// Threads: one thread of its own serves every connection; bind(), start()
// and stop() are called from the thread that owns the object.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <filesystem>
#include <string>
#include <thread>

#include "tools/devservice/ConsoleLog.h"
#include "tools/devservice/FallbackSite.h"
#include "tools/devservice/ServiceStore.h"

namespace kestrix::devservice {

class Relay {
public:
    // Throws std::runtime_error when the certificate or key cannot be used.
    Relay(const std::filesystem::path& cert, const std::filesystem::path& key,
          const ServiceStore& store, ConsoleLog& console, std::string origin = {});
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Binds 127.0.0.1:`port` (0: any free port) and returns the port.
    int bind(int port);
    void start();
    void stop();

private:
    void accept();

    asio::io_context io_{1};
    asio::ssl::context tls_;
    asio::ip::tcp::acceptor acceptor_;
    FallbackSite fallback_{io_};
    const ServiceStore& store_;
    ConsoleLog& console_;
    const std::string origin_;
    std::thread thread_;
};

}  // namespace kestrix::devservice
