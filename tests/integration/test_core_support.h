#pragma once

// The proxy core for tests and the core benchmark: a resource folder with
// the CA bundle and geo data, the configuration record in either on-disk
// form, the running `kestrix`, and a plain HTTP page server on 127.0.0.2.
//
// Routing on loopback: the test geo data lists only 127.0.0.1/32 and ::1
// as "private", so 127.0.0.1 and "localhost" go direct while 127.0.0.2
// stands in for a public address and goes through the relay (which itself
// only ever connects to loopback).

#include <httplib.h>

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "tests/support/DevService.h"
#include "tests/support/Ports.h"
#include "tests/support/Processes.h"
#include "tests/support/TempHome.h"

namespace kestrix::test {

// The resource folder: cacert.pem (the service's CA), geoip.dat and
// geosite.dat in the test form described above; geosite "category-ads"
// holds full:ads.test.
class CoreResources {
public:
    explicit CoreResources(const std::filesystem::path& caFile);
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
};

enum class ConfigForm { Json, Cipher };  // macOS and Linux; Windows

struct CoreRecord {
    int localPort = 0;
    std::string remoteAddr = "127.0.0.1";
    int remotePort = 0;
    std::string password;
    std::filesystem::path resources;
    std::string sni;

    // The record in the client's field order, with plain values.
    nlohmann::ordered_json json() const;
};

// Writes `record` in `form` with the core key: the JSON form with
// enciphered "remote_addr" and "password" and a final LF; the cipher form
// as the enciphered ASCII JSON with CR LF between Base64 lines.
void writeCoreConfig(const std::filesystem::path& file, const nlohmann::ordered_json& record,
                     ConfigForm form, const std::string& coreKey = kTestCoreKey);

// `kestrix -config FILE` with the service's deploy.json as its resource
// base and `env` added; waits for its "ready" line (throws when it ends or
// stays silent). Stopped (SIGTERM, then SIGKILL) and reaped when it goes.
class CoreProcess {
public:
    CoreProcess(const std::filesystem::path& configFile, const DevService& service,
                const std::string& logLevel = "debug",
                const std::map<std::string, std::string>& env = {});
    // The core started as `argv` (a program, "-config" and the file) with
    // `resourceBase` as its resource base, waiting up to `readyLimit`: a
    // core of another build, or one that runs under Wine.
    CoreProcess(const std::vector<std::string>& argv, const std::string& resourceBase,
                const std::string& logLevel, const std::map<std::string, std::string>& env,
                std::chrono::seconds readyLimit);
    ~CoreProcess();
    CoreProcess(const CoreProcess&) = delete;
    CoreProcess& operator=(const CoreProcess&) = delete;

    std::string output() const;          // standard error: the log
    // The "ready" line, then the relay's health (core/RelayHealth.h).
    std::string standardOutput() const;
    pid_t pid() const { return pid_; }
    bool running();
    // The resident memory in KiB (VmRSS).
    long residentKiB() const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Plain HTTP on `host`: GET /page answers kPageText, POST
// /echo answers the body, GET /bytes?n=N answers N bytes. Remembers the
// headers of the last request.
class PageServer {
public:
    static constexpr const char* kPageText = "a page from the test server";

    explicit PageServer(const std::string& host = "127.0.0.2");
    ~PageServer();
    int port() const { return port_; }
    // With `host` in place of the address the server listens on.
    std::string url(const std::string& path, const std::string& host = "") const;
    httplib::Headers lastHeaders();

private:
    std::string host_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    httplib::Headers lastHeaders_;
};

// Opens a SOCKS5 CONNECT to `target` through the proxy at `proxyPort` on
// 127.0.0.1; throws when the proxy refuses (the message holds the reply code).
asio::awaitable<void> socksConnect(asio::ip::tcp::socket& socket, int proxyPort,
                                   const asio::ip::tcp::endpoint& target);

// A path of this machine as Wine's drive Z: names it.
std::string onDriveZ(const std::filesystem::path& path);

// The Windows core of a Windows build, run under Wine in a prefix of the
// test's own (tests/windows/wine-run).
struct WineCore {
    std::filesystem::path exe;
    std::string wineRun;
    std::map<std::string, std::string> env;  // names the prefix

    // The command that runs the core with `args`.
    std::vector<std::string> command(const std::vector<std::string>& args) const;
};

// Makes `core` ready for the Windows build's `dist` folder, its prefix made
// on first use; fails the calling test fatally (ASSERT) when the core or
// Wine is missing, or when the core does not answer with its usage line and
// status 2 there. The caller returns when HasFatalFailure().
void prepareWineCore(const std::string& dist, const std::string& sourceDir,
                     const std::filesystem::path& prefix, WineCore& core);

}  // namespace kestrix::test
