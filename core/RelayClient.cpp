#include "core/RelayClient.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/ip/address.hpp>

#include "core/ReadFile.h"
#include "core/RelayWire.h"

namespace kestrix::core {
namespace {

bool isAddress(const std::string& host) {
    std::error_code error;
    asio::ip::make_address(host, error);
    return !error;
}

}  // namespace

RelayClient::RelayClient(const CoreConfig& config)
    : host_(config.remoteAddr),
      port_(config.remotePort),
      serverName_(config.sni.empty() ? config.remoteAddr : config.sni),
      password_(config.password),
      context_(asio::ssl::context::tls_client) {
    SSL_CTX_set_min_proto_version(context_.native_handle(), TLS1_2_VERSION);
    const auto ca = config.caBundle();
    std::error_code error;
    try {
        const std::string bundle = readWholeFile(ca);
        context_.add_certificate_authority(asio::buffer(bundle), error);
    } catch (const std::system_error& failure) {
        error = failure.code();
    }
    if (error) {
        throw ConfigError("cannot read the CA bundle " + ca.string() + ": " + error.message());
    }
    context_.set_verify_mode(asio::ssl::verify_peer);
}

std::unique_ptr<relay::TlsStream> RelayClient::newStream(const asio::any_io_executor& executor) {
    auto stream = std::make_unique<relay::TlsStream>(executor, context_);
    SSL* ssl = stream->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (isAddress(serverName_)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, serverName_.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, serverName_.c_str());
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, serverName_.c_str(), 0);
    }
    stream->set_verify_mode(asio::ssl::verify_peer);
    return stream;
}

std::string RelayClient::opening(const Target& target) const {
    return relay::encodeOpening({password_, target});
}

}  // namespace kestrix::core
