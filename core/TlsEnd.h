#pragma once

// The end of a TLS connection still on asio's stream (a spare nobody took)
// as the peer wants it: a close_notify before the socket closes; a tunnel's
// connection sends its own (TlsLink::sendCloseNotify). OpenSSL takes a
// connection that ends without one for a failure and forgets its session
// then, so that a relay would refuse the session tickets it gave on that
// connection (RelayClient keeps them to resume with).
//
// Threads: the stream's executor.

#include "core/Tunnel.h"

namespace kestrix::core {

// Sends a close_notify on `stream`, once its handshake is done, if the
// socket takes it at once; it never waits. The caller closes the socket
// then. Bytes of the stream not yet written are lost either way.
void sendCloseNotify(TlsStream& stream);

}  // namespace kestrix::core
