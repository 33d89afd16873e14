#pragma once

// The local service for one test or test suite: its own certificate
// authority and server certificate in a temporary folder, a deploy.json with
// the test keys, and kestrix-devservice running on a free loopback port until
// the object goes (also when a test fails).
//
// Control helpers throw std::runtime_error when the service does not answer
// 200, so a broken set-up fails the test where it happens.

// The packaged library's feature definitions (OpenSSL among them) come with
// its CMake target; testsupport passes them on.
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tests/support/Processes.h"
#include "tests/support/TempHome.h"

namespace kestrix::test {

class DevService {
public:
    enum class Relay { Off, On };
    // The host name that the relay takes for 127.0.0.1 (--relay-origin).
    static constexpr const char* kRelayOrigin = "origin.kestrix.test";

    // Serves `nodes` from /v2/node/all, or the repository's development node
    // list when none is given; with Relay::On also the relay for the proxy
    // core on a port of its own; with `trojanDb` (an option file) it writes
    // the devices registered on a node into a trojan users table. Throws
    // when the service does not start.
    explicit DevService(const std::optional<nlohmann::json>& nodes = std::nullopt,
                        Relay relay = Relay::Off, const std::filesystem::path& trojanDb = {});
    ~DevService();
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    int port() const { return port_; }
    int relayPort() const { return relayPort_; }  // 0 without the relay
    std::string baseApi() const;                  // https://api.kestrix.localhost:PORT/v2
    std::string htmlApi() const;                  // https://download.kestrix.localhost:PORT/
    std::filesystem::path caFile() const;
    std::filesystem::path downloads() const;
    // Holds deploy.json with the addresses above and the test keys.
    std::filesystem::path deployFolder() const;
    // The development geo key of scripts/dev-certs that this service's
    // deploy.json names ("geo_key"), and its private half (PEM), which signs
    // what the download site offers (scripts/geo-sign).
    std::string geoKey() const;
    std::filesystem::path geoSigningKey() const;
    // What the service wrote to standard output and standard error so far.
    std::string output() const;
    // The "key" member that the service accepts.
    static std::string keyField();

    // A client for 127.0.0.1:PORT that trusts only this service's CA.
    std::unique_ptr<httplib::SSLClient> client() const;

    void reset();
    void override(const nlohmann::json& rule);
    // The user record as the service now holds it.
    nlohmann::json addUser(const nlohmann::json& user);
    nlohmann::json requests();  // the "requests" array
    void qr(const nlohmann::json& action);
    nlohmann::json qrCodes();  // the "codes" array: {"code", "status"}
    // The "devices" array: {"uuid", "uid", "platform_id", "package_id",
    // "node_ip", "signed_in"}.
    nlohmann::json devices();
    void setVersion(const std::string& version);
    // Registers a new user for the device `uuid` and the device on a node,
    // through the API as the client does; the relay then accepts `uuid` as
    // a password. Returns the user's uid.
    nlohmann::json registerOnNode(const std::string& uuid);
    // Signs the device out through the API, which ends its node registration.
    void logout(const std::string& uuid, const nlohmann::json& uid);

    // Sends SIGTERM and returns the exit status (-1 when it did not exit).
    int stop();

private:
    nlohmann::json control(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nullptr);
    void writeDeploy(const std::string& apiHost, const std::string& downloadHost);

    TempDir dir_;
    int port_ = 0;
    int relayPort_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace kestrix::test
