#pragma once

// Finding the proxy core among all processes of the system, and killing
// processes. Called on the UI thread by Server.

#include <vector>

#include "src/platform/Process.h"

namespace kestrix {

class Detection {
public:
    Detection() = delete;

    // Every process whose name is exactly "kestrix" or "kestrix.exe", on every
    // platform; "kestrix2" or "kestrix-client" never match.
    static std::vector<ProcessId> getAppPids();

    // Kills each listed process in turn. One that has vanished or may not be
    // killed is skipped, silently.
    static void kill(const std::vector<ProcessId>& pids);
};

}  // namespace kestrix
