#pragma once

// Trojan peers that we did not write, for tests and benchmarks: Debian's
// `trojan` and `v2ray`, each as a server that the core connects to and as a
// client (SOCKS5 on 127.0.0.1) of the local service's relay. Each runs on
// loopback with the service's certificates until its object goes.

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/DevService.h"
#include "tests/support/Processes.h"
#include "tests/support/TempHome.h"
#include "tests/support/TrojanUserDb.h"

namespace kestrix::test {

enum class Peer { Trojan, V2ray };

const char* peerName(Peer peer);

// `trojan` or `v2ray` running on `config` with `env` added until the object
// goes, once its port on 127.0.0.1 accepts connections. Throws when it does
// not start.
class PeerProcess {
public:
    PeerProcess(Peer peer, const nlohmann::json& config, int port,
                const std::map<std::string, std::string>& env = {});
    std::string output() const;
    pid_t pid() const { return process_->pid(); }

private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
};

// A trojan server of `peer`'s kind on 127.0.0.1 that knows `passwords` and
// hands everything else to 127.0.0.1:`fallbackPort`, with the service's
// certificate. It listens on `port`, or on a free port when that is 0. Of
// the client's ALPN protocols it picks the first of `alpn` that the client
// offers; with `alpn` empty, what the peer picks unless told (Debian's
// trojan: none, v2ray: "h2" before "http/1.1").
class PeerServer {
public:
    PeerServer(Peer peer, const DevService& service, const std::vector<std::string>& passwords,
               int fallbackPort, int port = 0,
               const std::vector<std::string>& alpn = {"http/1.1"});
    // A Debian trojan server that knows no password of its own, only the
    // users of `users`' table.
    PeerServer(const DevService& service, const TrojanUserDb& users, int fallbackPort,
               int port = 0);
    int port() const { return port_; }
    std::string output() const { return process_.output(); }
    pid_t pid() const { return process_.pid(); }

private:
    int port_;
    PeerProcess process_;
};

// A trojan client of `peer`'s kind: SOCKS5 on 127.0.0.1, to the trojan
// server on 127.0.0.1:`serverPort` as `password`, trusting only the
// service's authority.
class PeerClient {
public:
    PeerClient(Peer peer, const DevService& service, int serverPort, const std::string& password);
    int port() const { return port_; }
    std::string output() const { return process_.output(); }
    pid_t pid() const { return process_.pid(); }

private:
    int port_;
    PeerProcess process_;
};

}  // namespace kestrix::test
