#include "tests/support/DevService.h"

#include <signal.h>

#include <stdexcept>

#include "src/crypt/Aescrypt.h"
#include "tests/support/BuildPaths.h"

namespace kestrix::test {
namespace fs = std::filesystem;

DevService::DevService(const std::optional<nlohmann::json>& nodes, Relay relay,
                       const fs::path& trojanDb) {
    // A service told to drop a connection closes it under a request; the
    // test process must survive writing to it.
    signal(SIGPIPE, SIG_IGN);

    const auto certs = dir_.path() / "certs";
    const RunResult made = runProgram({test::paths::devCertsScript, certs.string()});
    if (made.status != 0) {
        throw std::runtime_error("dev-certs failed: " + made.output);
    }
    fs::create_directories(downloads());
    fs::create_directories(deployFolder());
    // The service reads only the keys; the addresses get the port once it
    // is known.
    writeDeploy("api.kestrix.localhost", "download.kestrix.localhost");

    fs::path nodesFile = test::paths::devNodes;
    if (nodes) {
        nodesFile = dir_.path() / "nodes.json";
        writeFile(nodesFile, nodes->dump());
    }
    const auto portFile = dir_.path() / "port";
    // The test keys also go in the environment, which the service lets
    // override deploy.json: a developer's own KESTRIX_* keys must not leak in.
    const std::map<std::string, std::string> env = {
        {"KESTRIX_COMMON_KEY", kTestCommonKey},
        {"KESTRIX_CORE_KEY", kTestCoreKey},
        {"KESTRIX_ACCESS_KEY", kTestAccessKey},
    };
    std::vector<std::string> argv{test::paths::devserviceBin,
                                  "--port",
                                  "0",
                                  "--port-file",
                                  portFile.string(),
                                  "--cert",
                                  (certs / "server.pem").string(),
                                  "--key",
                                  (certs / "server.key").string(),
                                  "--deploy",
                                  deployFolder().string(),
                                  "--nodes",
                                  nodesFile.string(),
                                  "--downloads",
                                  downloads().string()};
    // The service writes the relay's port file before its own.
    const auto relayPortFile = dir_.path() / "relay-port";
    if (relay == Relay::On) {
        argv.insert(argv.end(), {"--relay-port", "0", "--relay-port-file", relayPortFile.string(),
                                 "--relay-origin", kRelayOrigin});
    }
    if (!trojanDb.empty()) {
        argv.insert(argv.end(), {"--trojan-db", trojanDb.string()});
    }
    process_ = std::make_unique<ChildProcess>(argv, env, (dir_.path() / "service.log").string());

    const bool listening = waitFor([&] { return fs::exists(portFile) || !process_->running(); },
                                   std::chrono::seconds(20));
    if (!listening || !fs::exists(portFile)) {
        throw std::runtime_error("kestrix-devservice did not start: " + output());
    }
    port_ = std::stoi(readFile(portFile));
    if (relay == Relay::On) {
        relayPort_ = std::stoi(readFile(relayPortFile));
    }
    writeDeploy("api.kestrix.localhost:" + std::to_string(port_),
                "download.kestrix.localhost:" + std::to_string(port_));
}

// Members go in reverse order of declaration: process_ before dir_, whose folder holds the child's
// files.
DevService::~DevService() = default;

void DevService::writeDeploy(const std::string& apiHost, const std::string& downloadHost) {
    const nlohmann::ordered_json deploy = {
        {"base_api", "https://" + apiHost + "/v2"},
        {"html_api", "https://" + downloadHost + "/"},
        {"service_domain", "kestrix.localhost"},
        {"common_key", kTestCommonKey},
        {"core_key", kTestCoreKey},
        {"access_key", kTestAccessKey},
        {"windows_signer", "Kestrix development code signing"},
        {"mac_team_id", "KXDEV00000"},
        {"geo_key", geoKey()},
    };
    writeFile(deployFolder() / "deploy.json", deploy.dump(2) + "\n");
}

std::string DevService::geoKey() const {
    std::string key = readFile(dir_.path() / "certs" / "geo-key.txt");
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) {
        key.pop_back();
    }
    return key;
}

std::filesystem::path DevService::geoSigningKey() const {
    return dir_.path() / "certs" / "geo.key";
}

std::string DevService::baseApi() const {
    return "https://api.kestrix.localhost:" + std::to_string(port_) + "/v2";
}

std::string DevService::htmlApi() const {
    return "https://download.kestrix.localhost:" + std::to_string(port_) + "/";
}

fs::path DevService::caFile() const {
    return dir_.path() / "certs" / "ca.pem";
}

fs::path DevService::downloads() const {
    return dir_.path() / "downloads";
}

fs::path DevService::deployFolder() const {
    return dir_.path() / "deploy";
}

// Returns an empty string while there is no log, so the constructor can call it for its own error
// message.
std::string DevService::output() const {
    const auto log = dir_.path() / "service.log";
    return fs::exists(log) ? readFile(log) : "";
}

// The access key encrypted under the common key. Both are constants, so this works without a
// running service.
std::string DevService::keyField() {
    return Aescrypt(kTestCommonKey).aesencrypt(kTestAccessKey);
}

// Connects by address, so the api and download names need not resolve. Each call makes a new
// client that the caller owns; it allows 5 seconds to connect and 30 for a read.
std::unique_ptr<httplib::SSLClient> DevService::client() const {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port_);
    client->set_ca_cert_path(caFile().string());
    client->enable_server_certificate_verification(true);
    client->set_connection_timeout(5);
    client->set_read_timeout(30);
    return client;
}

// The body counts only for POST. A null one is sent as {} because dumping it would send the word
// null.
nlohmann::json DevService::control(const std::string& method, const std::string& path,
                                   const nlohmann::json& body) {
    auto http = client();
    const auto result =
        method == "GET" ? http->Get(path)
                        : http->Post(path, body.is_null() ? "{}" : body.dump(), "application/json");
    if (!result) {
        throw std::runtime_error("control " + path + ": " + httplib::to_string(result.error()));
    }
    // With exceptions off, a body that is not JSON becomes a discarded value and joins the test
    // below. HTTP 200 with {"code": 500} throws, whereas HTTP 200 with no code member passes.
    auto answer = nlohmann::json::parse(result->body, nullptr, false);
    if (result->status != 200 || answer.is_discarded() ||
        (answer.contains("code") && answer["code"] != 200)) {
        throw std::runtime_error("control " + path + " answered " + std::to_string(result->status) +
                                 ": " + result->body);
    }
    return answer;
}

void DevService::reset() {
    control("POST", "/control/reset");
}

void DevService::override(const nlohmann::json& rule) {
    control("POST", "/control/override", rule);
}

// Indexing the returned object yields null when the member is absent; it does not throw. The other
// getters here work the same way.
nlohmann::json DevService::addUser(const nlohmann::json& user) {
    return control("POST", "/control/user", user)["data"];
}

nlohmann::json DevService::requests() {
    return control("GET", "/control/requests")["requests"];
}

void DevService::qr(const nlohmann::json& action) {
    control("POST", "/control/qr", action);
}

nlohmann::json DevService::qrCodes() {
    return control("GET", "/control/qr")["codes"];
}

nlohmann::json DevService::devices() {
    return control("GET", "/control/devices")["devices"];
}

void DevService::setVersion(const std::string& version) {
    control("POST", "/control/version", {{"current_version", version}});
}

nlohmann::json DevService::registerOnNode(const std::string& uuid) {
    const auto post = [this](const std::string& path, const nlohmann::json& body) {
        const auto result = client()->Post(path, body.dump(), "application/json");
        const auto answer =
            result ? nlohmann::json::parse(result->body, nullptr, false) : nlohmann::json();
        // Stricter than control(): an answer without a code counts as 0 and fails. No reply at all
        // becomes a null value, which is not an object and fails too.
        if (!answer.is_object() || answer.value("code", 0) != 200) {
            throw std::runtime_error(path + " failed: " + (result ? result->body : "no answer"));
        }
        return answer;
    };
    // The uid stays a JSON value, so it goes back to the service with the type it came in, number
    // or string.
    const auto uid =
        post("/v2/user/register", {{"key", keyField()},
                                   {"uuid", uuid},
                                   {"platform_id", "3"},
                                   {"package_id", "com.larkhaven.linux"}})["data"]["uid"];
    // Comes second because it needs the uid from the first answer.
    post("/v2/node/register",
         {{"key", keyField()}, {"uid", uid}, {"uuid", uuid}, {"ip", "127.0.0.2"}});
    return uid;
}

// Takes the uid as registerOnNode() returned it and sends the same package_id that was registered
// there.
void DevService::logout(const std::string& uuid, const nlohmann::json& uid) {
    const auto result = client()->Post("/v2/user/logout",
                                       nlohmann::json{{"key", keyField()},
                                                      {"uid", uid},
                                                      {"uuid", uuid},
                                                      {"package_id", "com.larkhaven.linux"}}
                                           .dump(),
                                       "application/json");
    if (!result || result->status != 200) {
        throw std::runtime_error("/v2/user/logout failed");
    }
}

// The zero wait adds no time of its own: the child must have ended by the time process_->stop()
// returns. The log stays in dir_, so output() still works afterwards.
int DevService::stop() {
    process_->stop();
    return process_->wait(std::chrono::seconds(0));
}

}  // namespace kestrix::test
