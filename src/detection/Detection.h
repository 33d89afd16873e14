#pragma once

// Finding the copies of the proxy core that are ours among all processes of
// the system, and ending them. Called by Server.

#include <chrono>
#include <filesystem>
#include <vector>

#include "src/platform/Process.h"

namespace kestrix {

class Detection {
public:
    Detection() = delete;

    // How long a copy of the core has to end once asked before it is killed.
    static constexpr std::chrono::milliseconds kGrace{1000};

    // Every process of this user that runs the core at `core`: the file
    // itself, not a program that only shares its name, and not another
    // user's.
    static std::vector<ProcessId> getAppPids(const std::filesystem::path& core);

    // Ends each listed process that still runs `core` as this user: asked
    // first (SIGTERM), killed only when it is still there after kGrace. One
    // that has vanished, or is no longer such a copy, is left alone. Returns
    // once they have ended.
    static void kill(const std::vector<ProcessId>& pids, const std::filesystem::path& core);
};

}  // namespace kestrix
