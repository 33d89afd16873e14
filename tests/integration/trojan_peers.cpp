#include "tests/integration/trojan_peers.h"

#include <filesystem>
#include <stdexcept>

#include "tests/support/Ports.h"

namespace kestrix::test {
namespace {

namespace fs = std::filesystem;

// `alpn` empty: the peer's own default.
nlohmann::json serverConfig(Peer peer, const DevService& service, int port,
                            const std::vector<std::string>& passwords, int fallbackPort,
                            const std::vector<std::string>& alpn) {
    const auto certs = service.caFile().parent_path();
    if (peer == Peer::Trojan) {
        nlohmann::json ssl = {{"cert", (certs / "server.pem").string()},
                              {"key", (certs / "server.key").string()}};
        if (!alpn.empty()) {
            ssl["alpn"] = alpn;
        }
        return {{"run_type", "server"},
                {"local_addr", "127.0.0.1"},
                {"local_port", port},
                {"remote_addr", "127.0.0.1"},
                {"remote_port", fallbackPort},
                {"password", passwords},
                {"log_level", 1},
                {"ssl", ssl}};
    }
    nlohmann::json clients = nlohmann::json::array();
    for (const auto& password : passwords) {
        clients.push_back({{"password", password}});
    }
    nlohmann::json tls = {{"certificates",
                           {{{"certificateFile", (certs / "server.pem").string()},
                             {"keyFile", (certs / "server.key").string()}}}}};
    if (!alpn.empty()) {
        tls["alpn"] = alpn;
    }
    return {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds",
         {{{"listen", "127.0.0.1"},
           {"port", port},
           {"protocol", "trojan"},
           {"settings", {{"clients", clients}, {"fallbacks", {{{"dest", fallbackPort}}}}}},
           {"streamSettings", {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", tls}}}}}},
        {"outbounds", {{{"protocol", "freedom"}}}}};
}

// Works on its own copy of the configuration; an existing "mysql" section would be replaced.
nlohmann::json withUsers(nlohmann::json config, const TrojanUserDb& users) {
    config["mysql"] = users.relayConfig();
    return config;
}

nlohmann::json clientConfig(Peer peer, const DevService& service, int port, int serverPort,
                            const std::string& password) {
    // The certificate names the relay as "localhost" and 127.0.0.1.
    if (peer == Peer::Trojan) {
        return {{"run_type", "client"},
                {"local_addr", "127.0.0.1"},
                {"local_port", port},
                {"remote_addr", "127.0.0.1"},
                {"remote_port", serverPort},
                {"password", {password}},
                {"log_level", 1},
                {"ssl",
                 {{"verify", true},
                  {"verify_hostname", true},
                  {"cert", service.caFile().string()},
                  {"sni", "localhost"},
                  {"alpn", {"http/1.1"}}}}};
    }
    nlohmann::json socks = {{"listen", "127.0.0.1"},
                            {"port", port},
                            {"protocol", "socks"},
                            {"settings", {{"auth", "noauth"}, {"udp", true}}}};
    nlohmann::json server = {
        {"address", "127.0.0.1"}, {"port", serverPort}, {"password", password}};
    // "usage": "verify" makes the CA file a root to check the server against, not a certificate to
    // present.
    nlohmann::json tls = {
        {"serverName", "localhost"},
        {"certificates", {{{"usage", "verify"}, {"certificateFile", service.caFile().string()}}}}};
    nlohmann::json trojan = {
        {"protocol", "trojan"},
        {"settings", {{"servers", {server}}}},
        {"streamSettings", {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", tls}}}};
    return {{"log", {{"loglevel", "warning"}}}, {"inbounds", {socks}}, {"outbounds", {trojan}}};
}

}  // namespace

const char* peerName(Peer peer) {
    return peer == Peer::Trojan ? "trojan" : "v2ray";
}

PeerProcess::PeerProcess(Peer peer, const nlohmann::json& config, int port,
                         const std::map<std::string, std::string>& env) {
    const auto file = dir_.path() / "config.json";
    writeFile(file, config.dump(2));
    const auto log = (dir_.path() / "peer.log").string();
    const std::vector<std::string> argv =
        peer == Peer::Trojan ? std::vector<std::string>{"trojan", "-c", file.string()}
                             : std::vector<std::string>{"v2ray", "-config", file.string()};
    process_ = std::make_unique<ChildProcess>(argv, env, log);
    // The wait also ends when the process exits, so a rejected configuration fails at once instead
    // of after 15 seconds. That is why running() is checked again: the wait succeeds in that case
    // too.
    if (!waitFor([&] { return accepts(port) || !process_->running(); }, std::chrono::seconds(15)) ||
        !process_->running()) {
        throw std::runtime_error(std::string(peerName(peer)) + " did not start: " + output());
    }
}

// Empty until the log file exists, so the constructor can call this for its error text however
// early the start failed.
std::string PeerProcess::output() const {
    const auto log = dir_.path() / "peer.log";
    return fs::exists(log) ? readFile(log) : "";
}

PeerServer::PeerServer(Peer peer, const DevService& service,
                       const std::vector<std::string>& passwords, int fallbackPort, int port,
                       const std::vector<std::string>& alpn)
    : port_(port != 0 ? port : freePort()),
      process_(peer, serverConfig(peer, service, port_, passwords, fallbackPort, alpn), port_) {}

PeerServer::PeerServer(const DevService& service, const TrojanUserDb& users, int fallbackPort,
                       int port)
    : port_(port != 0 ? port : freePort()),
      process_(Peer::Trojan,
               withUsers(serverConfig(Peer::Trojan, service, port_, {}, fallbackPort, {"http/1.1"}),
                         users),
               port_) {}

PeerClient::PeerClient(Peer peer, const DevService& service, int serverPort,
                       const std::string& password)
    : port_(freePort()),
      process_(peer, clientConfig(peer, service, port_, serverPort, password), port_) {}

}  // namespace kestrix::test
