#pragma once

// The head of an HTTP-proxy request: CONNECT host:port, or a request with an
// absolute "http://" URI. The latter is forwarded as one request: its head is
// rewritten to the origin form, the proxy's own headers are dropped and
// "Connection: close" is added (unless the client asks for an upgrade), so a
// connection never carries requests for a second host.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/Target.h"

namespace kestrix::core {

class HttpProxyRequest {
public:
    static constexpr std::size_t kMaxHeadBytes = 32 * 1024;

    enum class State { Incomplete, Bad, Complete };
    enum class Kind { Connect, Forward };

    State state = State::Incomplete;
    std::size_t consumed = 0;  // the head's bytes, blank line included
    int failureStatus = 400;   // the answer's status when Bad
    std::string failureText;
    Kind kind = Kind::Connect;
    Target target;
    std::string forwardHead;  // the head to send on, for Forward

    // Reads the head from the front of what has arrived so far.
    static HttpProxyRequest parse(std::string_view bytes);

    static std::string connectEstablished();
    // A complete answer with a plain-text body; the connection closes after it.
    static std::string errorAnswer(int status, std::string_view text);
};

}  // namespace kestrix::core
