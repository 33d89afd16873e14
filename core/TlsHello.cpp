#include "core/TlsHello.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <spdlog/spdlog.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrix::core::tlshello {
namespace {

// What OpenSSL 3.0 offers by default, where curl 7.88 leaves it alone, in
// its order. Named rather than taken from the library, whose defaults differ
// with its version, its build (Windows' and macOS' leave algorithms out) and
// the machine's configuration.
constexpr const char* kTls13Ciphers =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:"
    "AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-SHA256:AES128-SHA256:AES256-SHA:AES128-SHA";
// The key share is X25519's alone: OpenSSL sends one for the first group.
constexpr const char* kGroups =
    "X25519:P-256:X448:P-521:P-384:ffdhe2048:ffdhe3072:ffdhe4096:ffdhe6144:ffdhe8192";
// OpenSSL 3.0's default list, less SHA-1, which it leaves out at any
// security level above 0.
constexpr const char* kSignatureAlgorithms =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:ed25519:ed448:"
    "rsa_pss_pss_sha256:rsa_pss_pss_sha384:rsa_pss_pss_sha512:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "RSA+SHA256:RSA+SHA384:RSA+SHA512:ECDSA+SHA224:RSA+SHA224:"
    "DSA+SHA224:DSA+SHA256:DSA+SHA384:DSA+SHA512";
constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// curl's options as far as they show in the hello: the padding extension
// (SSL_OP_ALL's), which fills a hello of 256 to 511 bytes up to 512, and no
// session ticket extension. Middlebox compatibility (a session id of 32
// bytes) and no compression, as OpenSSL has them by default. The core never
// renegotiates, which no hello shows.
constexpr uint64_t kOptions = SSL_OP_TLSEXT_PADDING | SSL_OP_NO_TICKET |
                              SSL_OP_ENABLE_MIDDLEBOX_COMPAT | SSL_OP_NO_COMPRESSION |
                              SSL_OP_NO_RENEGOTIATION;

void require(int done, std::string_view what) {
    if (done != 1) {
        throw std::runtime_error("the TLS library refuses the core's " + std::string(what));
    }
}

// The certificate is verified once the version is settled, so a relay that
// chose TLS 1.0 or 1.1 is refused here, before anything is sent to it.
int verifyOnTls12OrLater(X509_STORE_CTX* store, void*) {
    const auto* ssl = static_cast<const SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl == nullptr || SSL_version(ssl) < TLS1_2_VERSION) {
        // First in the error queue, so that the handshake's error names it.
        ERR_raise(ERR_LIB_SSL, SSL_R_UNSUPPORTED_PROTOCOL);
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    return X509_verify_cert(store);
}

void logHandshake(const SSL* ssl, int where, int) {
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0 || !spdlog::should_log(spdlog::level::debug)) {
        return;
    }
    const unsigned char* alpn = nullptr;
    unsigned int alpnSize = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpnSize);
    spdlog::debug("TLS with the relay: {}, {}, ALPN {}", SSL_get_version(ssl),
                  SSL_get_cipher_name(ssl),
                  alpnSize > 0 ? std::string(reinterpret_cast<const char*>(alpn), alpnSize)
                               : std::string("none"));
}

}  // namespace

void ignoreSystemConfiguration() {
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

void configure(SSL_CTX* context) {
    require(SSL_CTX_set_min_proto_version(context, TLS1_VERSION), "lowest TLS version");
    require(SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION), "highest TLS version");
    SSL_CTX_set_cert_verify_callback(context, verifyOnTls12OrLater, nullptr);
    // What the lists below may hold; also the library's own default where
    // Debian builds it, but not in every build.
    SSL_CTX_set_security_level(context, 2);
    require(SSL_CTX_set_ciphersuites(context, kTls13Ciphers), "TLS 1.3 cipher suites");
    require(SSL_CTX_set_cipher_list(context, kTls12Ciphers), "TLS 1.2 cipher suites");
    require(SSL_CTX_set1_groups_list(context, kGroups), "groups");
    require(SSL_CTX_set1_sigalgs_list(context, kSignatureAlgorithms), "signature algorithms");
    SSL_CTX_clear_options(context, SSL_CTX_get_options(context));
    SSL_CTX_set_options(context, kOptions);
    // A client certificate may be asked for after the handshake (the
    // extension is in curl's hello); the core has none to give.
    SSL_CTX_set_post_handshake_auth(context, 1);
    // SSL_CTX_set_alpn_protos returns 0 on success.
    require(SSL_CTX_set_alpn_protos(context, kAlpn, sizeof kAlpn) == 0 ? 1 : 0, "ALPN");
    SSL_CTX_set_info_callback(context, logHandshake);
}

}  // namespace kestrix::core::tlshello
