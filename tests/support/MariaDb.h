#pragma once

// A private MariaDB server for one test: a data folder of its own, made by
// mariadb-install-db in a temporary folder, served on a free port of
// 127.0.0.1 and on a socket in that folder until the object goes (also when
// the test fails). Its administrator is the user that runs the test,
// through the socket only.

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/Processes.h"
#include "tests/support/TempHome.h"

namespace kestrix::test {

class MariaDbServer {
public:
    // Throws when the data folder cannot be made or the server does not start.
    MariaDbServer();
    ~MariaDbServer();
    MariaDbServer(const MariaDbServer&) = delete;
    MariaDbServer& operator=(const MariaDbServer&) = delete;

    int port() const { return port_; }
    // Runs `sql` as the administrator with the `mariadb` client and returns
    // its rows: a line each, columns apart by tabs. Throws when it fails.
    std::string query(const std::string& sql) const;
    // A client option file, mode 0600, for `user` with `password` over TCP,
    // `database` chosen.
    std::filesystem::path optionFile(const std::string& user, const std::string& password,
                                     const std::string& database) const;
    // Ends the server now, as a database that went away.
    void stop();
    // The server's error log.
    std::string log() const;

private:
    std::filesystem::path socket() const { return dir_.path() / "server.sock"; }

    TempDir dir_;
    std::string admin_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace kestrix::test
