#pragma once

// git's global proxy (http.proxy and https.proxy), pointed at the local port
// of the proxy core while connected. Called on the UI thread, or on the
// launcher thread while the UI thread waits for it (see Server).
//
// A proxy the user set for themselves is never lost: `setProxy` remembers it
// in the hidden folder before replacing it, and `unsetProxy` removes only the
// values this client writes and then puts the user's back.

#include <filesystem>
#include <string>

namespace kestrix {

class Git {
public:
    Git() = delete;

    // True when `git --version` prints a text that starts with "git version".
    static bool isExit();

    // http.proxy = http://127.0.0.1:<port>, https.proxy = https://127.0.0.1:<port>.
    // Throws std::runtime_error, with the user's proxy left in place, when
    // the user has one of their own and its record cannot be saved.
    static void setProxy(int port);

    // Never throws: a failure is logged, and a damaged record counts as none.
    static void unsetProxy();

    // The file that holds the user's own values while ours are set:
    // "git-proxy.json" in the hidden folder of `Settings`.
    static std::filesystem::path memoryFile();
};

}  // namespace kestrix
