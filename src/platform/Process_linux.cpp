#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "src/platform/Process_posix.h"

namespace kestrix {
namespace {

// Linux ties a child to its parent with PR_SET_PDEATHSIG, but the signal
// fires when the *thread* that forked the child ends, not the process. The
// threads that want a core started are short-lived, so every child is forked
// by this one thread instead, which lives until the process ends. The kernel
// then kills the child however the client ends, SIGKILL included.
//
// posix_spawn cannot set PR_SET_PDEATHSIG in the child, so the child is made
// by fork and execv: between the two it calls async-signal-safe functions
// only, and every text it needs is prepared before the fork.
class Spawner {
public:
    static Spawner& instance() {
        // Never destroyed: the thread must not meet a destroyed mutex while
        // static objects are torn down at exit.
        static Spawner* spawner = new Spawner;
        return *spawner;
    }

    // The id of the started child, whose standard output and error are
    // `output` and `error`; throws std::system_error when it cannot be
    // started.
    pid_t spawn(const std::vector<std::string>& argv, int output, int error) {
        Request request;
        request.output = output;
        request.error = error;
        for (const auto& arg : argv) {
            request.argv.push_back(const_cast<char*>(arg.c_str()));
        }
        request.argv.push_back(nullptr);
        std::unique_lock lock(mutex_);
        queue_.push_back(&request);
        wake_.notify_all();
        done_.wait(lock, [&] { return request.done; });
        if (request.failure != 0) {
            throw std::system_error(request.failure, std::generic_category(),
                                    "cannot start " + argv[0]);
        }
        return request.pid;
    }

private:
    struct Request {
        std::vector<char*> argv;
        int output = -1;
        int error = -1;
        pid_t pid = -1;
        int failure = 0;
        bool done = false;
    };

    Spawner() {
        std::thread([this] { serve(); }).detach();
    }

    void serve() {
        // Signals are handled by the other threads. A child forked with
        // every signal blocked cannot run a handler of the client before its
        // dispositions are reset.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, nullptr);
        for (;;) {
            Request* request = nullptr;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty(); });
                request = queue_.front();
                queue_.pop_front();
            }
            forkAndExec(*request);
            std::lock_guard lock(mutex_);
            request->done = true;
            done_.notify_all();
        }
    }

    static void forkAndExec(Request& request) {
        int errorPipe[2];
        if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
            request.failure = errno;
            return;
        }
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            childAfterFork(request.argv.data(), request.output, request.error, parent,
                           errorPipe[1]);
        }
        ::close(errorPipe[1]);
        if (pid < 0) {
            request.failure = errno;
            ::close(errorPipe[0]);
            return;
        }
        // The pipe closes on a successful exec; otherwise it carries errno.
        int childError = 0;
        ssize_t n;
        while ((n = ::read(errorPipe[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
        }
        ::close(errorPipe[0]);
        if (n == static_cast<ssize_t>(sizeof childError)) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            request.failure = childError != 0 ? childError : ECHILD;
            return;
        }
        request.pid = pid;
    }

    [[noreturn]] static void childAfterFork(char* const* argv, int output, int error, pid_t parent,
                                            int errorFd) {
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal) {
            struct sigaction current {};
            if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN &&
                current.sa_handler != SIG_DFL) {
                ::sigaction(signal, &defaults, nullptr);
            }
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int failure = 0;
        // dup2 leaves the copies open across exec. Every other descriptor is
        // to close there: those the client opened without saying so as well
        // (kernels before 5.11 know no such call; the client's own care is
        // all there is then).
        if (::dup2(output, STDOUT_FILENO) < 0 || ::dup2(error, STDERR_FILENO) < 0) {
            failure = errno;
        } else {
            ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
            // A parent that died before prctl took effect would never send
            // the signal; the child then sees another parent and gives up.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
                failure = errno;
            } else if (::getppid() != parent) {
                failure = ECHILD;
            } else {
                ::execv(argv[0], argv);
                failure = errno;
            }
        }
        while (::write(errorFd, &failure, sizeof failure) < 0 && errno == EINTR) {
        }
        ::_exit(127);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Request*> queue_;
};

// A pipe end that took a free standard slot (a client started with one of
// them closed) would be the wrong stream in the child, or closed there.
bool moveAboveStandard(int& fd) {
    if (fd > STDERR_FILENO) {
        return true;
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
        return false;
    }
    ::close(fd);
    fd = moved;
    return true;
}

bool isProcessId(const std::string& name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The file that process `id` runs. The kernel marks a file that was replaced
// or removed since the start (an update) with " (deleted)": such a process
// still runs our core.
std::optional<std::filesystem::path> executableOf(const std::string& id) {
    std::error_code error;
    std::string target = std::filesystem::read_symlink("/proc/" + id + "/exe", error).string();
    if (error) {
        return std::nullopt;  // gone, a kernel thread, or another user's
    }
    const std::string deleted = " (deleted)";
    if (target.size() > deleted.size() &&
        target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0) {
        target.resize(target.size() - deleted.size());
    }
    return target;
}

// Whether process `id` is this user's: its real and effective user ids are
// ours.
bool ofThisUser(const std::string& id) {
    std::ifstream status("/proc/" + id + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream ids(line.substr(4));
            unsigned long real = 0, effective = 0;
            ids >> real >> effective;
            return ids && real == ::getuid() && effective == ::getuid();
        }
    }
    return false;
}

// Our core's path as the kernel shows a running file: absolute, links
// resolved.
std::filesystem::path asRunning(const std::filesystem::path& executable) {
    std::error_code error;
    const auto resolved = std::filesystem::weakly_canonical(executable, error);
    return error ? executable : resolved;
}

bool runs(const std::string& id, const std::filesystem::path& resolved) {
    const auto file = executableOf(id);
    return file && *file == resolved && ofThisUser(id);
}

}  // namespace

std::shared_ptr<Process> Process::start(const std::vector<std::string>& argv, ExitHandler onExit,
                                        LineHandler onLine) {
    if (argv.empty()) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "cannot start an empty command");
    }
    int output[2] = {-1, -1};
    int error[2] = {-1, -1};
    auto closeAll = [&] {
        for (const int fd : {output[0], output[1], error[0], error[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    };
    if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(error, O_CLOEXEC) != 0 ||
        !moveAboveStandard(output[1]) || !moveAboveStandard(error[1])) {
        const int failure = errno;
        closeAll();
        throw std::system_error(failure, std::generic_category(), "cannot start " + argv[0]);
    }
    pid_t pid = -1;
    try {
        pid = Spawner::instance().spawn(argv, output[1], error[1]);
    } catch (...) {
        closeAll();
        throw;
    }
    ::close(output[1]);
    ::close(error[1]);
    // Readable once the child has ended (close-on-exec by nature); kernels
    // before 5.3 have none, and the end is then seen when the pipes close.
    const int exitFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    auto process = Watcher::make(pid, std::move(onExit), std::move(onLine));
    Watcher::watch(process, output[0], error[0], exitFd);
    return process;
}

std::vector<ProcessId> findProcessesNamed(const std::vector<std::string>& names) {
    std::vector<ProcessId> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        return found;
    }
    while (const dirent* entry = ::readdir(proc)) {
        const std::string id = entry->d_name;
        if (id.empty() ||
            !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        // "comm" is the executable's file name, cut to 15 bytes; a process
        // that vanished meanwhile simply has no file.
        std::ifstream comm("/proc/" + id + "/comm");
        std::string name;
        if (!std::getline(comm, name)) {
            continue;
        }
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            found.push_back(std::stoll(id));
        }
    }
    ::closedir(proc);
    return found;
}

std::vector<ProcessId> findProcessesRunning(const std::filesystem::path& executable) {
    const auto resolved = asRunning(executable);
    std::vector<ProcessId> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        return found;
    }
    while (const dirent* entry = ::readdir(proc)) {
        const std::string id = entry->d_name;
        if (isProcessId(id) && runs(id, resolved)) {
            found.push_back(std::stoll(id));
        }
    }
    ::closedir(proc);
    return found;
}

void endProcessesRunning(const std::vector<ProcessId>& pids,
                         const std::filesystem::path& executable, std::chrono::milliseconds grace) {
    const auto resolved = asRunning(executable);
    // Each is held by a descriptor of its own, opened before it is checked:
    // a signal through it reaches that process or none, never one that took
    // over its id after it ended.
    std::vector<pollfd> held;
    for (const ProcessId pid : pids) {
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
        if (fd < 0) {
            continue;  // gone, or a kernel before 5.3, where nothing is ended safely
        }
        if (!runs(std::to_string(pid), resolved) ||
            ::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0) != 0) {
            ::close(fd);
            continue;
        }
        held.push_back({fd, POLLIN, 0});
    }
    // The descriptor becomes readable once its process has ended.
    const auto waitAll = [&](std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::erase_if(held, [](const pollfd& p) {
                if (p.revents == 0) {
                    return false;
                }
                ::close(p.fd);
                return true;
            });
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (held.empty() || left.count() <= 0) {
                return;
            }
            if (::poll(held.data(), held.size(), static_cast<int>(left.count())) < 0 &&
                errno != EINTR) {
                return;
            }
        }
    };
    waitAll(grace);
    for (const pollfd& p : held) {
        ::syscall(SYS_pidfd_send_signal, p.fd, SIGKILL, nullptr, 0);
    }
    waitAll(std::chrono::seconds(1));
    for (const pollfd& p : held) {
        ::close(p.fd);
    }
}

}  // namespace kestrix
