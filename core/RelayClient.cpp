#include "core/RelayClient.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <cctype>
#include <ctime>

#include "core/DeviceCheck.h"
#include "core/ReadFile.h"
#include "core/RelayDial.h"
#include "core/Resolver.h"
#include "core/TlsHello.h"

namespace kestrix::core {
namespace {

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char a, char b) { return std::tolower(a) == std::tolower(b); });
}

// "HTTP/1.0 400" or "HTTP/1.1 400".
bool isBadRequestAnswer(std::string_view bytes) {
    // Twelve bytes are seven for the prefix, one for the minor version, which is not checked, and
    // four for the status with its space. A shorter first piece counts as no match.
    return bytes.size() >= 12 && startsWithIgnoringCase(bytes, "HTTP/1.") &&
           bytes.substr(8, 4) == " 400";
}

// Where the context keeps its RelayClient (asio has the app data slot).
int relayIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

bool isAddress(const std::string& host) {
    std::error_code error;
    asio::ip::make_address(host, error);
    return !error;
}

}  // namespace

RelayClient::RelayClient(const CoreConfig& config, RelayHealth::Write write)
    : host_(config.remoteAddr),
      port_(config.remotePort),
      serverName_(config.sni.empty() ? config.remoteAddr : config.sni),
      passwordHash_(trojan::passwordHash(config.password)),
      context_(asio::ssl::context::tls_client),
      health_(std::move(write)) {
    tlshello::configure(context_.native_handle());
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
    SSL_CTX* native = context_.native_handle();
    SSL_CTX_set_ex_data(native, relayIndex(), this);
    // The client side of the cache is ours: the library keeps nothing.
    SSL_CTX_set_session_cache_mode(native,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(native, keepSession);
}

RelayClient::~RelayClient() {
    for (SSL_SESSION* session : sessions_) {
        SSL_SESSION_free(session);
    }
}

int RelayClient::keepSession(SSL* ssl, SSL_SESSION* session) {
    auto* self = static_cast<RelayClient*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), relayIndex()));
    if (self == nullptr || SSL_SESSION_is_resumable(session) != 1) {
        return 0;
    }
    self->sessions_.push_back(session);
    if (self->sessions_.size() > kTickets) {
        SSL_SESSION_free(self->sessions_.front());
        self->sessions_.pop_front();
    }
    return 1;  // the reference is ours now
}

void RelayClient::resume(SSL* ssl) {
    const auto now = static_cast<long>(std::time(nullptr));
    while (!sessions_.empty()) {
        SSL_SESSION* session = sessions_.back();
        sessions_.pop_back();
        const bool fresh = SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session) > now;
        if (fresh) {
            SSL_set_session(ssl, session);
        }
        SSL_SESSION_free(session);
        if (fresh) {
            return;
        }
    }
}

std::unique_ptr<TlsStream> RelayClient::newStream(const asio::any_io_executor& executor) {
    auto stream = std::make_unique<TlsStream>(executor, context_);
    SSL* ssl = stream->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Server name indication carries host names only, so an address is not sent and is matched
    // against the certificate's IP entries instead.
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

std::string RelayClient::request(trojan::Command command, const Target& target) const {
    return trojan::encodeRequest(passwordHash_, command, target);
}

void RelayClient::warn(const std::string& text) {
    const auto now = Clock::now();
    if (!lastWarning_ || now - *lastWarning_ >= kWarnEvery) {
        lastWarning_ = now;
        spdlog::warn("{}", text);
    }
}

std::shared_ptr<RelayDial> RelayClient::dial(const asio::any_io_executor& executor,
                                             RelayDial::Done done) {
    if (!spare_) {
        spare_ = std::make_shared<SpareConnection>(executor, *this);
    }
    return spare_->dial(std::move(done));
}

void RelayClient::probe(const asio::any_io_executor& executor) {
    if (!spare_) {
        spare_ = std::make_shared<SpareConnection>(executor, *this);
    }
    spare_->prepare();
}

void RelayClient::carrying(const std::shared_ptr<Tunnel<TcpSocket, TlsStream>>& tunnel) {
    std::erase_if(tunnels_, [](const auto& weak) { return weak.expired(); });
    tunnels_.push_back(tunnel);
}

void RelayClient::networkChanging() {
    lastChange_ = std::chrono::steady_clock::now();
    if (spare_) {
        spare_->drop();
    }
}

void RelayClient::networkChanged(const asio::any_io_executor& executor) {
    if (spare_) {
        spare_->drop();
    }
    std::size_t dropped = 0;
    std::size_t kept = 0;
    for (const auto& weak : std::exchange(tunnels_, {})) {
        if (auto tunnel = weak.lock()) {
            if (tunnel->dropIfQuiet(kQuietBeforeDrop)) {
                ++dropped;
            } else {
                ++kept;
                tunnels_.push_back(weak);
            }
        }
    }
    spdlog::info(
        "the spare and {} quiet relayed connections dropped, {} carrying data kept; "
        "asking the relay again",
        dropped, kept);
    ++networkChanges_;
    lastChange_ = std::chrono::steady_clock::now();
    Resolver::of(executor).forgetAll();
    health_.networkChanged();
    probe(executor);
}

void RelayClient::confirm(const asio::any_io_executor& executor) {
    if (confirming_ || !health_.doubtful()) {
        return;
    }
    confirming_ = true;
    std::make_shared<RelayDial>(executor, *this)
        ->start([this](std::unique_ptr<TlsStream> stream, const std::string&) {
            confirming_ = false;
            if (stream) {
                std::error_code ignored;
                stream->lowest_layer().close(ignored);
            }
        });
}

void RelayClient::answered(std::string_view firstBytes, const asio::any_io_executor& executor) {
    if (!isBadRequestAnswer(firstBytes)) {
        return;
    }
    const auto now = Clock::now();
    if (lastCheck_ && now - *lastCheck_ < kWarnEvery) {
        return;
    }
    lastCheck_ = now;
    std::make_shared<DeviceCheck>(executor, *this, [this] {
        health_.failed(RelayHealth::Failure::UnknownDevice);
        warn(
            "the relay does not know this device (its web site answered in its place); is it "
            "registered on the node?");
    })->start();
}

}  // namespace kestrix::core
