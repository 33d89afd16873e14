#include "tools/devservice/Options.h"

#include <charconv>
#include <map>

namespace kestrix::devservice {

const char* Options::usage() {
    return "usage: kestrix-devservice [--port N] --cert FILE --key FILE --deploy FOLDER\n"
           "                          --nodes FILE --downloads FOLDER [--port-file FILE]\n"
           "                          [--relay-port N [--relay-port-file FILE]\n"
           "                          [--relay-origin NAME]]\n"
           "                          [--trojan-db FILE]\n"
           "  --port N           port on 127.0.0.1; 0 (the default) picks a free one\n"
           "  --cert, --key      the server certificate and its private key (PEM)\n"
           "  --deploy FOLDER    where deploy.json is; KESTRIX_* variables override it\n"
           "  --nodes FILE       JSON array of node records for /v2/node/all\n"
           "  --downloads FOLDER files served by the download site\n"
           "  --port-file FILE   written with the port once the service listens\n"
           "  --relay-port N     also run the relay for the proxy core (TLS, same\n"
           "                     certificate) on 127.0.0.1; 0 picks a free port\n"
           "  --relay-port-file FILE  written with the relay's port once it listens\n"
           "  --relay-origin NAME     the relay carries connections for NAME to\n"
           "                     127.0.0.1, such as the service's own sites\n"
           "  --trojan-db FILE   a device registered on a node also goes into the users\n"
           "                     table of trojan servers, reached as this MariaDB option\n"
           "                     file's [client] group says (mode 0600: it holds a password)\n";
}

Options Options::parse(const std::vector<std::string>& args) {
    Options options;
    const std::map<std::string, std::filesystem::path Options::*> paths = {
        {"--cert", &Options::cert},
        {"--key", &Options::key},
        {"--deploy", &Options::deploy},
        {"--nodes", &Options::nodes},
        {"--downloads", &Options::downloads},
        {"--port-file", &Options::portFile},
        {"--relay-port-file", &Options::relayPortFile},
        {"--trojan-db", &Options::trojanDb},
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (name == "--help" || name == "-h") {
            options.help = true;
            return options;
        }
        if (i + 1 >= args.size()) {
            throw UsageError(name == "--port" || name == "--relay-port" ||
                                     name == "--relay-origin" || paths.count(name)
                                 ? name + " needs a value"
                                 : "unknown option " + name);
        }
        const std::string& value = args[++i];
        if (name == "--port" || name == "--relay-port") {
            int& port = name == "--port" ? options.port : options.relayPort;
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), port);
            if (error != std::errc() || end != value.data() + value.size() || port < 0 ||
                port > 65535) {
                throw UsageError(name + " needs a number from 0 to 65535");
            }
        } else if (name == "--relay-origin") {
            if (value.empty() || value.find_first_of(":/ ") != std::string::npos) {
                throw UsageError(name + " needs a host name");
            }
            options.relayOrigin = value;
        } else if (const auto it = paths.find(name); it != paths.end()) {
            if (value.empty()) {
                throw UsageError(name + " needs a value");
            }
            options.*(it->second) = value;
        } else {
            throw UsageError("unknown option " + name);
        }
    }
    if (!options.relayPortFile.empty() && options.relayPort < 0) {
        throw UsageError("--relay-port-file needs --relay-port");
    }
    if (!options.relayOrigin.empty() && options.relayPort < 0) {
        throw UsageError("--relay-origin needs --relay-port");
    }
    for (const char* required : {"--cert", "--key", "--deploy", "--nodes", "--downloads"}) {
        if ((options.*(paths.at(required))).empty()) {
            throw UsageError(std::string(required) + " is required");
        }
    }
    return options;
}

}  // namespace kestrix::devservice
