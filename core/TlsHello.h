#pragma once

// The ClientHello that the core sends to the relay: named here in full
// (versions, cipher lists, groups, signature algorithms, options, ALPN), so
// that it is the same bytes on Linux, Windows and macOS whatever the
// machine's OpenSSL configuration says, and shaped as the hello of curl 7.88
// on Debian 12 (OpenSSL 3.0, stock configuration), so that its JA3 and JA4
// fingerprints are a common client's. core/README.md has what it holds and
// why; tests/integration/test_tls_hello.cpp pins it.

#include <openssl/ssl.h>

namespace kestrix::core::tlshello {

// Keeps OpenSSL from ever reading an openssl.cnf (OPENSSL_CONF or the
// system's file). It must run before anything in the process uses OpenSSL:
// the first use reads the file otherwise, and its settings then hold for
// good.
void ignoreSystemConfiguration();

// Sets the client context `context` up to send that hello. Throws
// std::runtime_error when the OpenSSL library refuses one of its lists,
// which a build of OpenSSL without an algorithm of the list would.
//
// The hello offers TLS 1.0 to 1.3 as curl's does; a relay that settles on a
// version below TLS 1.2 fails the handshake ("unsupported protocol"). Each
// handshake's outcome (version, cipher, ALPN) is logged at debug level.
void configure(SSL_CTX* context);

}  // namespace kestrix::core::tlshello
