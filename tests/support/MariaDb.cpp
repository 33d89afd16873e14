#include "tests/support/MariaDb.h"

#include <pwd.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/Ports.h"

namespace kestrix::test {
namespace fs = std::filesystem;

namespace {

// Debian's place for it; /usr/sbin is not on every user's PATH.
constexpr const char* kServer = "/usr/sbin/mariadbd";

// Takes the effective user, since that is whom socket authentication sees at the other end. A user
// id without a passwd entry, as can happen in a container, ends in the exception.
std::string userName() {
    const passwd* entry = ::getpwuid(::geteuid());
    if (!entry) {
        throw std::runtime_error("the user running the test has no name");
    }
    return entry->pw_name;
}

}  // namespace

MariaDbServer::MariaDbServer() : admin_(userName()) {
    const fs::path data = dir_.path() / "data";
    // Temporary tables are named by process and thread id, which are the
    // same in every test program's process namespace: two servers sharing
    // /tmp would take each other's.
    const fs::path temporary = dir_.path() / "tmp";
    fs::create_directories(temporary);
    // The server runs as the user running the test; for root it must be
    // told. "--rpm" keeps the script off the system's PAM helper, whose
    // owner it otherwise sets to that user.
    const RunResult made = runProgram(
        {"mariadb-install-db", "--no-defaults", "--datadir=" + data.string(), "--user=" + admin_,
         "--auth-root-authentication-method=socket", "--auth-root-socket-user=" + admin_,
         "--skip-test-db", "--skip-name-resolve", "--rpm", "--tmpdir=" + temporary.string()});
    if (made.status != 0) {
        throw std::runtime_error("mariadb-install-db failed: " + made.output);
    }
    port_ = freePort();
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{
            kServer, "--no-defaults", "--datadir=" + data.string(), "--user=" + admin_,
            "--bind-address=127.0.0.1", "--port=" + std::to_string(port_),
            "--socket=" + socket().string(), "--pid-file=" + (dir_.path() / "server.pid").string(),
            "--log-error=" + (dir_.path() / "error.log").string(), "--skip-name-resolve",
            "--tmpdir=" + temporary.string()},
        std::map<std::string, std::string>{}, (dir_.path() / "server.out").string());
    if (!waitFor([&] { return accepts(port_) || !process_->running(); },
                 std::chrono::seconds(30)) ||
        !process_->running()) {
        throw std::runtime_error("mariadbd did not start: " + log());
    }
}

MariaDbServer::~MariaDbServer() = default;

// Needs no password: the socket login rests on the system account. Rows come back tab-separated
// without a heading, so SELECT 1, 2 gives 1, a tab, 2 and a newline.
std::string MariaDbServer::query(const std::string& sql) const {
    const RunResult result =
        runProgram({"mariadb", "--no-defaults", "--socket=" + socket().string(), "--user=" + admin_,
                    "--batch", "--skip-column-names", "--execute=" + sql});
    if (result.status != 0) {
        throw std::runtime_error("mariadb: " + result.output);
    }
    return result.output;
}

// Only writes the file; the user and the database have to be created through query(). The numeric
// host matters, since MariaDB clients take "localhost" to mean the Unix socket.
fs::path MariaDbServer::optionFile(const std::string& user, const std::string& password,
                                   const std::string& database) const {
    const fs::path file = dir_.path() / (user + ".cnf");
    writeFile(file, "[client]\nhost=127.0.0.1\nport=" + std::to_string(port_) + "\nuser=" + user +
                        "\npassword=" + password + "\ndatabase=" + database + "\n");
    // The file holds a password, so only its owner may read or write it.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    return file;
}

void MariaDbServer::stop() {
    process_->stop();
}

// Gives an empty string if the server ended before it created its error log.
std::string MariaDbServer::log() const {
    const fs::path file = dir_.path() / "error.log";
    return fs::exists(file) ? readFile(file) : "";
}

}  // namespace kestrix::test
