#pragma once

// The guardian of the user's proxies: a second copy of the client's own
// executable, started at start-up with a private option
// (CommandLine::kGuardianOption), that outlives the client for one purpose.
// When the client ends, however it ends (a crash, kill -9, TerminateProcess,
// the end of the desktop session), the guardian puts back what the client's
// records say it changed, the system proxy and git's proxy, as the next
// start-up would (Server::stopProxy), and ends.
//
// It learns of the end through a link that only the end of the client
// breaks: the write end of a pipe that the client keeps and no child of it
// inherits (Linux, macOS), or an inherited handle of the client's process
// (Windows). It never acts while a client owns the proxies: the client holds
// the ownership (OwnerLock) from start-up to its end, and the guardian acts
// only once it holds the ownership itself, which a successor that started
// meanwhile may have taken first; that successor's start-up then puts back
// what its predecessor left. The records (system-proxy.json, git-proxy.json)
// are the one source of what to put back, and whoever puts them back deletes
// them, so nothing is put back twice: after a clean exit the guardian finds
// nothing to do.
//
// The guardian ignores the signals that a terminal or the end of a desktop
// session sends (SIGHUP, SIGINT, SIGTERM): it ends by itself moments after
// the client.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/platform/Process.h"

namespace kestrix {

class Guardian {
public:
    Guardian() = delete;

    // Client side, at start-up, before anything touches the proxies: takes
    // their ownership, waiting up to `ownership_patience` for a guardian that
    // is still putting back what an earlier client left, and starts
    // `program` (this process's own executable unless given) as the
    // guardian; its process id. The ownership is held until the process
    // ends. Nothing, logged, when either fails: what this run leaves set is
    // then put back at the next start, as without a guardian.
    static std::optional<ProcessId> guard(
        const std::filesystem::path& hiddenFolder,
        const std::optional<std::filesystem::path>& program = std::nullopt);

    // Starts `program` as the guardian of the records in `hiddenFolder`,
    // linked to this process, and returns its process id. Throws
    // std::system_error when it cannot be started. Once a process: a second
    // call throws.
    static ProcessId start(const std::filesystem::path& hiddenFolder,
                           const std::filesystem::path& program);

    // The guardian's whole life, given the arguments after the program's
    // name (CommandLine::Action::Guard): waits for the client's end, then
    // puts back what it left, if it may. Returns the exit status, or
    // kNotAGuardian when the arguments hold no live link to a client: the
    // caller refuses them then as any unknown option, and nothing was done.
    static int run(const std::vector<std::string>& arguments);
    static constexpr int kNotAGuardian = -1;

    // This process's own executable.
    static std::filesystem::path ownProgram();

    // The ownership lock's file in `hiddenFolder`.
    static std::filesystem::path ownershipFile(const std::filesystem::path& hiddenFolder);

    // How long a starting client waits for the ownership: a guardian puts
    // back within well under a second.
    static constexpr std::chrono::milliseconds ownership_patience{3000};
    // How long a guardian tries to take the ownership after the client's end:
    // the ended client's lock goes within moments, while a successor holds
    // it for good.
    static constexpr std::chrono::milliseconds successor_patience{1000};
};

}  // namespace kestrix
