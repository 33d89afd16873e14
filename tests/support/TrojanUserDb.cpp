/*
 * Sets up a trojan users table with two limited accounts in a private MariaDB server. The
 * constructor does all of it, so a finished object is ready for use. The service gets its login
 * through an option file and a trojan server through relayConfig(), while rows() and execute() let
 * a test look at and change the table past both.
 */
#include "tests/support/TrojanUserDb.h"

#include <openssl/rand.h>

#include <sstream>
#include <stdexcept>

namespace kestrix::test {
namespace {

// Turns 12 random bytes into 24 hex digits. With no quotes or backslashes among them, the text can
// go into the SQL strings below unescaped.
std::string randomPassword() {
    unsigned char bytes[12];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        throw std::runtime_error("no random bytes");
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char b : bytes) {
        // High half first: the byte 0xa7 becomes a7.
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

}  // namespace

// The members are initialised in the order of their declaration: the server must exist before
// optionFile() is called on it, and the service password before it is written there and into the
// SQL.
TrojanUserDb::TrojanUserDb()
    : servicePassword_(randomPassword()),
      relayPassword_(randomPassword()),
      serviceOptions_(server_.optionFile("kestrix", servicePassword_, "trojan")) {
    // The table of tools/devservice/README.md.
    server_.query(
        "CREATE DATABASE trojan;"
        "CREATE TABLE trojan.users ("
        "  id INT UNSIGNED NOT NULL AUTO_INCREMENT,"
        "  username VARCHAR(64) NOT NULL,"
        "  password CHAR(56) NOT NULL,"
        "  quota BIGINT NOT NULL DEFAULT 0,"
        "  download BIGINT UNSIGNED NOT NULL DEFAULT 0,"
        "  upload BIGINT UNSIGNED NOT NULL DEFAULT 0,"
        "  PRIMARY KEY (id),"
        "  UNIQUE KEY (password));"
        "CREATE USER 'kestrix'@'127.0.0.1' IDENTIFIED BY '" +
        servicePassword_ +
        "';"
        "GRANT SELECT, INSERT ON trojan.users TO 'kestrix'@'127.0.0.1';"
        "CREATE USER 'relay'@'127.0.0.1' IDENTIFIED BY '" +
        relayPassword_ +
        "';"
        "GRANT SELECT, UPDATE ON trojan.users TO 'relay'@'127.0.0.1';");
}

nlohmann::json TrojanUserDb::relayConfig() const {
    return {{"enabled", true},
            {"server_addr", "127.0.0.1"},
            {"server_port", server_.port()},
            {"database", "trojan"},
            {"username", "relay"},
            {"password", relayPassword_},
            {"key", ""},
            {"cert", ""},
            {"ca", ""}};
}

std::vector<TrojanUserDb::Row> TrojanUserDb::rows() const {
    std::istringstream lines(server_.query(
        "SELECT username, password, quota, download, upload FROM trojan.users ORDER BY id"));
    std::vector<Row> rows;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream columns(line);
        Row row;
        // The two texts are read up to a tab, so a user name may contain spaces; the numbers after
        // them are split at whitespace.
        std::getline(columns, row.username, '\t');
        std::getline(columns, row.password, '\t');
        columns >> row.quota >> row.download >> row.upload;
        rows.push_back(row);
    }
    return rows;
}

void TrojanUserDb::execute(const std::string& sql) const {
    server_.query(sql);
}

}  // namespace kestrix::test
