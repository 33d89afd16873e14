#pragma once

// The command line of kestrix-devservice; it has no other configuration.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrix::devservice {

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    int port = 0;  // 0: any free port
    std::filesystem::path cert;
    std::filesystem::path key;
    std::filesystem::path deploy;  // the folder holding deploy.json
    std::filesystem::path nodes;
    std::filesystem::path downloads;
    std::filesystem::path portFile;       // empty: none
    int relayPort = -1;                   // -1: no relay; 0: any free port
    std::filesystem::path relayPortFile;  // empty: none
    // A host name that the relay takes for 127.0.0.1; empty: none.
    std::string relayOrigin;
    // A MariaDB client option file for the users table of a trojan fleet
    // (TrojanUserTable); empty: none.
    std::filesystem::path trojanDb;
    bool help = false;

    // `args` without the program name. Throws UsageError.
    static Options parse(const std::vector<std::string>& args);
    static const char* usage();
};

}  // namespace kestrix::devservice
