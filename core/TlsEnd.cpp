#include "core/TlsEnd.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace kestrix::core {

void sendCloseNotify(TlsStream& stream) {
    SSL* ssl = stream.native_handle();
    auto& socket = stream.next_layer();
    if (!socket.is_open() || SSL_is_init_finished(ssl) != 1 ||
        (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) != 0) {
        return;
    }
    // Asio's engine writes the library's output only within an operation of
    // its own; the alert is taken from a memory BIO of ours instead, and the
    // engine's BIO is put back.
    BIO* engine = SSL_get_wbio(ssl);
    BIO* out = BIO_new(BIO_s_mem());
    if (engine == nullptr || out == nullptr || BIO_up_ref(engine) != 1) {
        BIO_free(out);
        return;
    }
    SSL_set0_wbio(ssl, out);
    SSL_shutdown(ssl);
    char* bytes = nullptr;
    const long size = BIO_get_mem_data(out, &bytes);
    std::error_code error;
    socket.non_blocking(true, error);
    if (!error && size > 0) {
        socket.send(asio::buffer(bytes, static_cast<std::size_t>(size)), 0, error);
    }
    SSL_set0_wbio(ssl, engine);  // frees `out`
}

}  // namespace kestrix::core
