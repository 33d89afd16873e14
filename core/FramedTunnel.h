#pragma once

// Carries a plain TCP connection over a TLS connection in relay frames
// (core/RelayWire.h): bytes read from the plain side leave as frames, the
// payload of arriving frames goes to the plain side. Each direction ends on
// its own: end of input on the plain side sends the end frame, the end frame
// shuts down sending on the plain side. When both have ended, on any error,
// or when nothing has moved either way for the idle limit, both connections
// are closed.
//
// One buffer per direction, and a direction reads again only once what it
// read has been written: a side that does not read holds up the other side,
// and memory stays the same whatever the peers do.
//
// Threads: the handlers run on the sockets' executor, which must not run
// them concurrently (one thread, or a strand): a TLS stream's read and write
// share its state.

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/IdleWatch.h"
#include "core/MessageEnd.h"
#include "core/RelayWire.h"

namespace kestrix::relay {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

class FramedTunnel : public std::enable_shared_from_this<FramedTunnel> {
public:
    // `firstBytes` were read from the plain side already and leave first.
    // With `oneMessage`, only that message's bytes of the plain side are
    // carried, and the end of the framed side closes both connections.
    static void start(asio::ip::tcp::socket plain, std::unique_ptr<TlsStream> framed,
                      std::string firstBytes, std::chrono::milliseconds idleLimit,
                      std::unique_ptr<MessageEnd> oneMessage = nullptr);

    FramedTunnel(asio::ip::tcp::socket plain, std::unique_ptr<TlsStream> framed,
                 std::string firstBytes, std::unique_ptr<MessageEnd> oneMessage);

    // For the handlers' guard and the idle watch: both close the tunnel.
    void fail() { close(); }
    void idle() { close(); }

private:
    void sendFirstBytes();
    void readPlain();
    void sendFrame(std::size_t payloadBytes, void (FramedTunnel::*next)());
    void sendEnd();
    void readFrameHeader();
    void readFramePayload(std::size_t payloadBytes);
    void finishIfDone();
    void close();

    asio::ip::tcp::socket plain_;
    std::unique_ptr<TlsStream> framed_;
    std::string firstBytes_;
    std::size_t firstSent_ = 0;
    std::unique_ptr<MessageEnd> oneMessage_;
    core::IdleWatch idle_;
    std::array<unsigned char, kFrameHeaderBytes + kMaxFramePayload> up_{};
    std::array<unsigned char, kFrameHeaderBytes + kMaxFramePayload> down_{};
    bool upEnded_ = false;
    bool downEnded_ = false;
    bool closed_ = false;
};

}  // namespace kestrix::relay
