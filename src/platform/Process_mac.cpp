#include <libproc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/event.h>
#include <sys/proc.h>  // SZOMB
#include <sys/proc_info.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "src/platform/CloseOnExecPipe.h"
#include "src/platform/Process_posix.h"

extern char** environ;

namespace kestrix {

namespace {

// A kqueue that becomes readable when `pid` ends; -1 when none can be made.
// Not inherited by children.
int exitQueue(pid_t pid) {
    const int queue = ::kqueue();
    if (queue < 0) {
        return -1;
    }
    struct kevent change;
    EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
    // A child that has ended already gives ESRCH; the pipes tell its end then.
    if (::kevent(queue, &change, 1, nullptr, 0, nullptr) != 0) {
        ::close(queue);
        return -1;
    }
    return queue;
}

// Our core's path as the system shows a running file: absolute, links
// resolved.
std::string asRunning(const std::filesystem::path& executable) {
    std::error_code error;
    const auto resolved = std::filesystem::weakly_canonical(executable, error);
    return (error ? executable : resolved).string();
}

// Whether `pid` runs `executable` as this user, and has not ended.
bool runs(pid_t pid, const std::string& executable) {
    char path[PROC_PIDPATHINFO_MAXSIZE];
    if (pid <= 0 || ::proc_pidpath(pid, path, sizeof path) <= 0 || executable != path) {
        return false;
    }
    proc_bsdinfo info{};
    if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) !=
        static_cast<int>(sizeof info)) {
        return false;
    }
    return info.pbi_ruid == ::getuid() && info.pbi_uid == ::getuid() && info.pbi_status != SZOMB;
}

}  // namespace

// macOS has no parent-death signal: a client killed outright leaves its
// child running unless the child watches its parent itself.
std::shared_ptr<Process> Process::start(const std::vector<std::string>& argv, ExitHandler onExit,
                                        LineHandler onLine) {
    if (argv.empty()) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "cannot start an empty command");
    }
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    int output[2] = {-1, -1};
    int error[2] = {-1, -1};
    auto closeAll = [&] {
        for (const int fd : {output[0], output[1], error[0], error[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    };
    if (!platform::closeOnExecPipe(output) || !platform::closeOnExecPipe(error)) {
        const int failure = errno;
        closeAll();
        throw std::system_error(failure, std::generic_category(), "cannot start " + argv[0]);
    }

    // The child starts with no blocked signals and default handling of the
    // ones the client catches. It keeps standard input, gets the pipes as
    // standard output and error, and no other descriptor of ours.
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
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                              POSIX_SPAWN_CLOEXEC_DEFAULT);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addinherit_np(&actions, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, error[1], STDERR_FILENO);

    pid_t pid = -1;
    const int failure = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(output[1]);
    ::close(error[1]);
    output[1] = error[1] = -1;
    if (failure != 0) {
        closeAll();
        throw std::system_error(failure, std::generic_category(), "cannot start " + argv[0]);
    }
    auto process = Watcher::make(pid, std::move(onExit), std::move(onLine));
    Watcher::watch(process, output[0], error[0], exitQueue(pid));
    return process;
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

std::vector<ProcessId> findProcessesRunning(const std::filesystem::path& executable) {
    const std::string wanted = asRunning(executable);
    std::vector<ProcessId> found;
    for (const ProcessId pid : findProcessesNamed({executable.filename().string()})) {
        if (runs(static_cast<pid_t>(pid), wanted)) {
            found.push_back(pid);
        }
    }
    return found;
}

void endProcessesRunning(const std::vector<ProcessId>& pids,
                         const std::filesystem::path& executable, std::chrono::milliseconds grace) {
    const std::string wanted = asRunning(executable);
    // Checked again right before each signal; an id set free and taken by
    // another process in between runs another file.
    const auto signalOurs = [&](std::vector<pid_t>& left, int signal) {
        std::erase_if(left,
                      [&](pid_t pid) { return !runs(pid, wanted) || ::kill(pid, signal) != 0; });
    };
    const auto waitAll = [&](std::vector<pid_t>& left, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::erase_if(left, [&](pid_t pid) { return !runs(pid, wanted); });
            if (left.empty() || std::chrono::steady_clock::now() >= end) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    std::vector<pid_t> left;
    for (const ProcessId pid : pids) {
        left.push_back(static_cast<pid_t>(pid));
    }
    signalOurs(left, SIGTERM);
    waitAll(left, grace);
    signalOurs(left, SIGKILL);
    waitAll(left, std::chrono::seconds(1));
}

}  // namespace kestrix
