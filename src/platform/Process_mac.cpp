#include <libproc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/proc_info.h>

#include <algorithm>
#include <system_error>

#include "src/platform/Process.h"

extern char** environ;

namespace kestrix {

// macOS has no parent-death signal: a client killed outright leaves its
// child running unless the child watches its parent itself.
std::shared_ptr<Process> Process::start(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "cannot start an empty command");
    }
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    // The child starts with no blocked signals and default handling of the
    // ones the client catches.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, caught;
    sigemptyset(&none);
    sigemptyset(&caught);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
        sigaddset(&caught, signal);
    }
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &caught);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, args[0], nullptr, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "cannot start " + argv[0]);
    }
    return std::shared_ptr<Process>(new Process(pid, nullptr));
}

std::vector<ProcessId> findProcessesNamed(const std::vector<std::string>& names) {
    std::vector<ProcessId> found;
    // The count can grow between the two calls; room for more is left.
    const int bytes = ::proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
    if (bytes <= 0) {
        return found;
    }
    std::vector<pid_t> pids(static_cast<std::size_t>(bytes) / sizeof(pid_t) + 64);
    const int filled = ::proc_listpids(PROC_ALL_PIDS, 0, pids.data(),
                                       static_cast<int>(pids.size() * sizeof(pid_t)));
    if (filled <= 0) {
        return found;
    }
    pids.resize(static_cast<std::size_t>(filled) / sizeof(pid_t));
    char name[2 * MAXCOMLEN + 1];
    for (const pid_t pid : pids) {
        if (pid <= 0 || ::proc_name(pid, name, sizeof name) <= 0) {
            continue;
        }
        if (std::find(names.begin(), names.end(), std::string(name)) != names.end()) {
            found.push_back(pid);
        }
    }
    return found;
}

}  // namespace kestrix
