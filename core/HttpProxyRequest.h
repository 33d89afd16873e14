#pragma once

// The head of an HTTP-proxy request: CONNECT host:port, or a request with an
// absolute "http://" URI. The latter is forwarded as one request: its head is
// rewritten to the origin form, the proxy's own headers are dropped and
// "Connection: close" is added (unless the client asks for an upgrade); its
// body's length is read from the head, so the connection can carry that one
// request and its answer and nothing after them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/Target.h"

namespace kestrix::core {

class HttpProxyRequest {
public:
    static constexpr std::size_t kMaxHeadBytes = 32 * 1024;

    enum class State { Incomplete, Bad, Complete };
    enum class Kind { Connect, Forward };
    // How the forwarded request's body ends: not at all (an upgrade: the
    // connection becomes a tunnel), after contentLength bytes, or with the
    // chunked coding's last chunk.
    enum class Body { Open, Length, Chunked };

    State state = State::Incomplete;
    std::size_t consumed = 0;  // the head's bytes, blank line included
    int failureStatus = 400;   // the answer's status when Bad
    std::string failureText;
    Kind kind = Kind::Connect;
    Target target;
    std::string forwardHead;  // the head to send on, for Forward
    Body body = Body::Length;
    std::uint64_t contentLength = 0;

    // Reads the head from the front of what has arrived so far.
    static HttpProxyRequest parse(std::string_view bytes);

    static std::string connectEstablished();
    // A complete answer with a plain-text body; the connection closes after it.
    static std::string errorAnswer(int status, std::string_view text);
};

}  // namespace kestrix::core
