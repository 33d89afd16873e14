#pragma once

// The users table of trojan's MySQL authenticator, which a fleet of trojan
// servers shares (README.md: "A relay fleet"). A row holds the lower-case
// hex SHA-224 of a password in `password`, a byte quota in `quota` (negative:
// none) and the bytes counted so far in `download` and `upload`, which the
// servers add to as connections close.
//
// The connection comes from a MariaDB client option file (the [client]
// group: host and port or socket, user, password, database), so that the
// database password is never on a command line; the file must be the
// service's user's own and closed to everyone else.
//
// Each call opens a connection of its own and closes it again: a database
// that goes away and comes back needs nothing from the service.
//
// Threads: any request thread.

#include <filesystem>
#include <string>

#include "tools/devservice/ConsoleLog.h"
#include "tools/devservice/RelayUsers.h"

namespace kestrix::devservice {

class TrojanUserTable final : public RelayUsers {
public:
    // Seconds for each of connecting, reading and writing, unless the
    // option file says otherwise.
    static constexpr unsigned int kTimeoutSeconds = 5;

    // Throws std::runtime_error when `optionFile` is not a regular file
    // that the service's user owns and can read, or when group or others
    // may read or change it. Call it before any request thread runs: it
    // sets up the client library.
    TrojanUserTable(std::filesystem::path optionFile, ConsoleLog& console);

    // The row for the device, username `owner` and quota -1, when none has
    // its password yet; an existing row is left as it is.
    bool addDevice(const std::string& uuid, const std::string& owner) override;

private:
    void insert(const std::string& hash, const std::string& owner) const;

    std::filesystem::path optionFile_;
    ConsoleLog& console_;
};

}  // namespace kestrix::devservice
