/*
 * Adds devices to a users table in a MariaDB or MySQL database. The constructor checks the option
 * file and sets up the client library, so a bad setup fails before the first device. After that,
 * addDevice hashes the device id and insert opens a connection, runs one prepared statement and
 * closes it again; no connection is kept between calls. Database failures travel as DatabaseError
 * up to addDevice, which logs them with the hash masked and returns false.
 */
#include "tools/devservice/TrojanUserTable.h"

#include <mysql.h>
#include <mysqld_error.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/TrojanWire.h"

namespace kestrix::devservice {
namespace {

// Without a unique key on `password` (trojan's own example table has none)
// the condition keeps a second row from being made; with one, a device
// added by two requests at once is refused as a duplicate the second time.
constexpr const char* kInsert =
    "INSERT INTO users (username, password, quota) SELECT ?, ?, -1 FROM DUAL "
    "WHERE NOT EXISTS (SELECT 1 FROM users WHERE password = ?)";

// A type of its own lets addDevice catch database failures alone; other exceptions pass through to
// its caller.
class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ConnectionCloser {
    void operator()(MYSQL* connection) const { mysql_close(connection); }
};
struct StatementCloser {
    void operator()(MYSQL_STMT* statement) const { mysql_stmt_close(statement); }
};
using Connection = std::unique_ptr<MYSQL, ConnectionCloser>;
using Statement = std::unique_ptr<MYSQL_STMT, StatementCloser>;

// A text parameter; `length` must outlive the execution.
MYSQL_BIND textParameter(const std::string& text, unsigned long& length) {
    // Zeroing matters: the fields not set here, such as the null indicator, are pointers and flags
    // the library reads. The buffer is not a copy, so the text must also live until the statement
    // has run. The cast only satisfies the field's type; a parameter's buffer is read, not
    // written.
    MYSQL_BIND bind;
    std::memset(&bind, 0, sizeof bind);
    length = text.size();
    bind.buffer_type = MYSQL_TYPE_STRING;
    bind.buffer = const_cast<char*>(text.data());
    bind.buffer_length = length;
    bind.length = &length;
    return bind;
}

// A server's message may quote the values of a statement ("Duplicate entry
// '...'"): the hash of a device id is a password to the relays.
std::string withoutHash(std::string message, const std::string& hash) {
    for (auto at = message.find(hash); at != std::string::npos; at = message.find(hash, at)) {
        message.replace(at, hash.size(), ConsoleLog::kMask);
    }
    return message;
}

void checkOptionFile(const std::filesystem::path& file) {
    struct stat info {};
    // stat follows symbolic links, so type, owner and mode are those of the file behind a link. A
    // directory is refused here as well.
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        ::access(file.c_str(), R_OK) != 0) {
        throw std::runtime_error("cannot read the trojan database option file " + file.string());
    }
    if (info.st_uid != ::geteuid()) {
        throw std::runtime_error("the trojan database option file " + file.string() +
                                 " belongs to another user");
    }
    // One permission bit for group or others is enough to refuse: 0640 leaves 040 under the mask
    // and fails, while 0600 and 0400 leave zero.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        throw std::runtime_error("the trojan database option file " + file.string() +
                                 " is open to others (mode " + mode +
                                 "); it holds a password, so make it 0600");
    }
}

}  // namespace

TrojanUserTable::TrojanUserTable(std::filesystem::path optionFile, ConsoleLog& console)
    : optionFile_(std::move(optionFile)), console_(console) {
    checkOptionFile(optionFile_);
    // Done here because mysql_init would otherwise do it on first use, which must not happen in
    // several request threads at once.
    if (mysql_library_init(0, nullptr, nullptr) != 0) {
        throw std::runtime_error("cannot set up the MariaDB client library");
    }
}

bool TrojanUserTable::addDevice(const std::string& uuid, const std::string& owner) {
    const std::string hash = trojan::passwordHash(uuid);
    try {
        insert(hash, owner);
        return true;
    } catch (const DatabaseError& error) {
        console_.note("trojan-db: a device was not added to the relays' users: " +
                      withoutHash(error.what(), hash));
        return false;
    }
}

void TrojanUserTable::insert(const std::string& hash, const std::string& owner) const {
    Connection connection(mysql_init(nullptr));
    if (!connection) {
        throw DatabaseError("out of memory for a connection");
    }
    const unsigned int timeout = kTimeoutSeconds;
    mysql_optionsv(connection.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_optionsv(connection.get(), MYSQL_OPT_READ_TIMEOUT, &timeout);
    mysql_optionsv(connection.get(), MYSQL_OPT_WRITE_TIMEOUT, &timeout);
    // Read as the connection is made, after the time-outs: the file may
    // set those too.
    mysql_optionsv(connection.get(), MYSQL_READ_DEFAULT_FILE, optionFile_.c_str());
    // The null and zero arguments leave host, user, password, database and port to the option file
    // or the library's defaults.
    if (!mysql_real_connect(connection.get(), nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0)) {
        throw DatabaseError(std::string("cannot connect: ") + mysql_error(connection.get()));
    }

    // Declared after the connection, so it is destroyed first: the statement closes while its
    // connection is still open.
    Statement statement(mysql_stmt_init(connection.get()));
    if (!statement) {
        throw DatabaseError(std::string("no statement: ") + mysql_error(connection.get()));
    }
    // Builds the error without throwing it; it must be called before another call on the statement
    // replaces the message.
    const auto failed = [&](const char* step) {
        return DatabaseError(std::string(step) + ": " + mysql_stmt_error(statement.get()));
    };
    if (mysql_stmt_prepare(statement.get(), kInsert, std::strlen(kInsert)) != 0) {
        throw failed("cannot prepare the insert");
    }
    // Follows the order of the placeholders in kInsert: the owner as username, the hash as
    // password, and the hash again for the NOT EXISTS test. The lengths stay in this scope because
    // the bindings point at them until the execution.
    unsigned long lengths[3];
    MYSQL_BIND parameters[3] = {textParameter(owner, lengths[0]), textParameter(hash, lengths[1]),
                                textParameter(hash, lengths[2])};
    if (mysql_stmt_bind_param(statement.get(), parameters) != 0) {
        throw failed("cannot bind the insert's values");
    }
    // A device already in the table counts as success in both forms: the condition inserts no row
    // and the execution succeeds, or a unique key reports a duplicate, which is let through.
    // Either way the existing row keeps its owner and quota.
    if (mysql_stmt_execute(statement.get()) != 0 &&
        mysql_stmt_errno(statement.get()) != ER_DUP_ENTRY) {
        throw failed("cannot insert");
    }
}

}  // namespace kestrix::devservice
