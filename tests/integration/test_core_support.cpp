#include "tests/integration/test_core_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <array>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <stdexcept>

#include "src/crypt/Aescrypt.h"
#include "src/fileTools/JsonText.h"
#include "tests/support/BuildPaths.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace kestrix::test {
namespace fs = std::filesystem;

// copy_file refuses to overwrite, so this throws if cacert.pem is already in the folder.
CoreResources::CoreResources(const fs::path& caFile) {
    fs::copy_file(caFile, path() / "cacert.pem");
    writeFile(path() / "geoip.dat",
              "kestrix-geoip 1\n"
              "# 127.0.0.2 and up stand in for public addresses in tests.\n"
              "private 127.0.0.1/32\n"
              "private ::1/128\n");
    // ads.test is the name to use for the router's block rule, and names under .cn for its bypass
    // rule; both lists are named in CoreRecord::json.
    writeFile(path() / "geosite.dat",
              "kestrix-geosite 1\n"
              "category-ads full:ads.test\n"
              "cn suffix:cn\n");
}

// The ordered type keeps the fields in the order they are assigned here, so the written text is
// the same for the same values.
nlohmann::ordered_json CoreRecord::json() const {
    nlohmann::ordered_json record;
    record["run_type"] = "client";
    record["encryption"] = true;
    record["secret"] = kTestCoreKey;
    record["local_addr"] = "127.0.0.1";
    record["local_port"] = localPort;
    record["remote_addr"] = remoteAddr;
    record["remote_port"] = remotePort;
    // The braces make this an array of one, which writeCoreConfig relies on when it reads element
    // 0.
    record["password"] = {password};
    // A braced pair whose first part is a string becomes an object, so this is {"sni": ...} and
    // not a nested array.
    record["ssl"] = {{"sni", sni}};
    record["mux"] = {{"enabled", true}};
    nlohmann::ordered_json router;
    router["enabled"] = true;
    router["bypass"] = {"geoip:cn", "geoip:private", "geosite:cn", "geosite:geolocation-cn"};
    router["block"] = {"geosite:category-ads"};
    router["proxy"] = {"geosite:geolocation-!cn"};
    router["default_policy"] = "proxy";
    router["geoip"] = (resources / "geoip.dat").string();
    router["geosite"] = (resources / "geosite.dat").string();
    record["router"] = router;
    return record;
}

// Writes the record in one of two forms: readable JSON with two enciphered values, or one
// enciphered text. The core must be given the same key; CoreProcess passes kTestCoreKey, so a test
// with another key has to override KESTRIX_CORE_KEY through `env`.
void writeCoreConfig(const fs::path& file, const nlohmann::ordered_json& record, ConfigForm form,
                     const std::string& coreKey) {
    const Aescrypt cipher(coreKey);
    if (form == ConfigForm::Json) {
        // Works on a copy, so the caller's record stays plain. The address and at least one
        // password must be present, and only the first password is written.
        auto enciphered = record;
        enciphered["remote_addr"] = cipher.aesencrypt(record["remote_addr"].get<std::string>());
        enciphered["password"] = {cipher.aesencrypt(record["password"][0].get<std::string>())};
        writeFile(file, jsontext::dump(enciphered, jsontext::Chars::Utf8) + "\n");
        return;
    }
    // Here the whole record is enciphered, field names included, from a dump made with the Ascii
    // setting.
    std::string text = cipher.aesencrypt(jsontext::dump(record, jsontext::Chars::Ascii));
    std::string crlf;
    for (char c : text) {
        // Each line feed gains a carriage return: "ab\ncd" becomes "ab\r\ncd". Text without line
        // feeds goes through unchanged.
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    writeFile(file, crlf);
}

CoreProcess::CoreProcess(const fs::path& configFile, const DevService& service,
                         const std::string& logLevel, const std::map<std::string, std::string>& env)
    : CoreProcess({test::paths::coreBin, "-config", configFile.string()},
                  service.deployFolder().string(), logLevel, env, std::chrono::seconds(10)) {}

CoreProcess::CoreProcess(const std::vector<std::string>& argv, const std::string& resourceBase,
                         const std::string& logLevel, const std::map<std::string, std::string>& env,
                         std::chrono::seconds readyLimit) {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        environment[text.substr(0, equals)] =
            equals == std::string::npos ? "" : text.substr(equals + 1);
    }
    environment["KESTRIX_RESOURCE_BASE"] = resourceBase;
    environment["KESTRIX_CORE_KEY"] = kTestCoreKey;
    environment["KESTRIX_CORE_LOG"] = logLevel;
    for (const auto& [name, value] : env) {
        environment[name] = value;
    }
    std::vector<std::string> envText;
    for (const auto& [name, value] : environment) {
        envText.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& entry : envText) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argText = argv;
    std::vector<char*> args;
    for (auto& arg : argText) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);

    const auto out = (dir_.path() / "core.out").string();
    const auto log = (dir_.path() / "core.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int failed = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        throw std::runtime_error(std::string("cannot start the core: ") + std::strerror(failed));
    }
    // The output starts with "ready" (CR LF from a Windows core); the relay's
    // health lines may follow.
    const auto ready = [&] {
        const std::string out = standardOutput();
        return out.rfind("ready\n", 0) == 0 || out.rfind("ready\r\n", 0) == 0;
    };
    if (!waitFor([&] { return ready() || !running(); }, readyLimit) || !running()) {
        throw std::runtime_error("the core did not start: " + output());
    }
}

CoreProcess::~CoreProcess() {
    // This call also reaps a core that has already exited, so no signal is sent to a pid that is
    // no longer ours.
    if (!running()) {
        return;
    }
    ::kill(pid_, SIGTERM);
    // The core gets five seconds to end by itself. Each poll calls running(), which collects the
    // exit status as soon as there is one.
    if (!waitFor([this] { return !running(); }, std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        // A killed child stays a zombie until it is waited for, and these polls do that.
        waitFor([this] { return !running(); }, std::chrono::seconds(5));
    }
}

bool CoreProcess::running() {
    // After a successful waitpid the system may give the pid to another process, so it must not be
    // asked about again.
    if (reaped_) {
        return false;
    }
    int status = 0;
    // WNOHANG makes waitpid return 0 while the core lives and its pid once it has ended. That
    // answer comes only once, so it is remembered.
    reaped_ = ::waitpid(pid_, &status, WNOHANG) == pid_;
    return !reaped_;
}

long CoreProcess::residentKiB() const {
    const std::string status = readFile("/proc/" + std::to_string(pid_) + "/status");
    // A process that has exited but isn't reaped has no such line, so a dead core ends in the
    // exception below.
    const auto at = status.find("VmRSS:");
    if (at == std::string::npos) {
        throw std::runtime_error("no VmRSS for the core");
    }
    // Skips the six characters of the label; stol then passes over the blanks and stops at the
    // unit, so "VmRSS:   5120 kB" gives 5120.
    return std::stol(status.substr(at + 6));
}

std::string CoreProcess::output() const {
    const auto log = dir_.path() / "core.log";
    return fs::exists(log) ? readFile(log) : "";
}

std::string CoreProcess::standardOutput() const {
    const auto out = dir_.path() / "core.out";
    return fs::exists(out) ? readFile(out) : "";
}

PageServer::PageServer(const std::string& host) : host_(host) {
    server_.Get("/page", [this](const httplib::Request& request, httplib::Response& response) {
        {
            // Handlers run on the server's threads while the test reads the headers from its own,
            // so both sides take the mutex. Each /page request replaces the headers of the one
            // before.
            std::lock_guard lock(mutex_);
            lastHeaders_ = request.headers;
        }
        response.set_content(kPageText, "text/plain");
    });
    server_.Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.body, "application/octet-stream");
    });
    server_.Get("/bytes", [](const httplib::Request& request, httplib::Response& response) {
        // /bytes?n=5 answers "kkkkk". The body is built in memory in full, and a missing or
        // non-numeric n makes stoul throw.
        const auto n = std::stoul(request.get_param_value("n"));
        response.set_content(std::string(n, 'k'), "application/octet-stream");
    });
    // Binding comes before the thread starts, so the port is known and a failure can be thrown
    // from the constructor.
    port_ = server_.bind_to_any_port(host);
    if (port_ <= 0) {
        throw std::runtime_error("the page server cannot listen on " + host);
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is meant for a server that is already running, so a test that ends at once still
    // needs this wait for a clean join.
    waitFor([this] { return server_.is_running(); }, std::chrono::seconds(5));
}

PageServer::~PageServer() {
    // Makes listen_after_bind return; without it the join would never end.
    server_.stop();
    thread_.join();
}

// A given host replaces only the name in the URL, for instance to test a domain that leads to this
// server; the port stays. The path must start with a slash.
std::string PageServer::url(const std::string& path, const std::string& host) const {
    return "http://" + (host.empty() ? host_ : host) + ":" + std::to_string(port_) + path;
}

httplib::Headers PageServer::lastHeaders() {
    std::lock_guard lock(mutex_);
    // The copy is made while the lock is held, so the caller can read it freely during later
    // requests.
    return lastHeaders_;
}

// Both references must stay valid until the coroutine ends. Any failure is thrown, and on return
// the socket stands at the first byte of the target's stream.
asio::awaitable<void> socksConnect(asio::ip::tcp::socket& socket, int proxyPort,
                                   const asio::ip::tcp::endpoint& target) {
    co_await socket.async_connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(proxyPort)},
        asio::use_awaitable);
    socket.set_option(asio::ip::tcp::no_delay(true));
    const std::array<unsigned char, 3> greeting{5, 1, 0};
    co_await asio::async_write(socket, asio::buffer(greeting), asio::use_awaitable);
    std::array<unsigned char, 2> choice{};
    // Completes only with both bytes read; an early close throws here.
    co_await asio::async_read(socket, asio::buffer(choice), asio::use_awaitable);
    if (choice[0] != 5 || choice[1] != 0) {
        throw std::runtime_error("the proxy refused the SOCKS5 greeting");
    }
    // Throws for an IPv6 target, as the request below has room for four address bytes only.
    const auto address = target.address().to_v4().to_bytes();
    // The target's port ends the request, high byte first: 8080 becomes 31 and 144.
    const std::array<unsigned char, 10> request{5,
                                                1,
                                                0,
                                                1,
                                                address[0],
                                                address[1],
                                                address[2],
                                                address[3],
                                                static_cast<unsigned char>(target.port() >> 8),
                                                static_cast<unsigned char>(target.port() & 0xff)};
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    std::array<unsigned char, 10> reply{};
    // Reads exactly the length of a reply with an IPv4 address, so nothing the target sends is
    // swallowed.
    co_await asio::async_read(socket, asio::buffer(reply), asio::use_awaitable);
    if (reply[1] != 0) {
        throw std::runtime_error("SOCKS5 reply " + std::to_string(reply[1]));
    }
}

std::string onDriveZ(const fs::path& path) {
    std::string text = "Z:" + path.string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

std::vector<std::string> WineCore::command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {wineRun, exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

void prepareWineCore(const std::string& dist, const std::string& sourceDir,
                     const fs::path& prefix, WineCore& core) {
    core.exe = fs::path(dist) / "win" / "kestrix.exe";
    ASSERT_TRUE(fs::exists(core.exe)) << core.exe << " is missing; scripts/build-windows makes it";
    for (const char* program : {"wine", "wineboot", "wineserver"}) {
        ASSERT_TRUE(programExists(program)) << program << " is missing";
    }
    core.wineRun = sourceDir + "/tests/windows/wine-run";
    core.env = {{"KESTRIX_WINEPREFIX", prefix.string()}};
    const auto usage = runProgram(core.command({}), core.env, std::chrono::seconds(240));
    ASSERT_EQ(usage.status, 2) << usage.output;
}

}  // namespace kestrix::test
