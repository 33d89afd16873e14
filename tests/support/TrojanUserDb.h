#pragma once

// trojan's users table as tools/devservice/README.md sets it up, in a
// private MariaDB server: the database `trojan`, an account for the local
// service (SELECT, INSERT; its option file is what --trojan-db takes) and
// one for trojan servers (SELECT, UPDATE), each with a password made for
// the run.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/MariaDb.h"

namespace kestrix::test {

class TrojanUserDb {
public:
    struct Row {
        std::string username;
        std::string password;  // the hex SHA-224 of the trojan password
        std::int64_t quota = 0;
        std::uint64_t download = 0;
        std::uint64_t upload = 0;
    };

    // Throws when the server does not start or the table cannot be made.
    TrojanUserDb();

    // For --trojan-db.
    const std::filesystem::path& serviceOptions() const { return serviceOptions_; }
    // The "mysql" member of a trojan server's configuration.
    nlohmann::json relayConfig() const;
    // The passwords of both accounts, which no log may show.
    std::vector<std::string> secrets() const { return {servicePassword_, relayPassword_}; }

    // Every row, oldest first.
    std::vector<Row> rows() const;
    // Runs `sql` on the database as its administrator.
    void execute(const std::string& sql) const;
    MariaDbServer& server() { return server_; }

private:
    MariaDbServer server_;
    std::string servicePassword_;
    std::string relayPassword_;
    std::filesystem::path serviceOptions_;
};

}  // namespace kestrix::test
