#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "src/platform/Process.h"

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

    // The id of the started child; throws std::system_error when it cannot
    // be started.
    pid_t spawn(const std::vector<std::string>& argv) {
        Request request;
        for (const auto& arg : argv) {
            request.argv.push_back(const_cast<char*>(arg.c_str()));
        }
        request.argv.push_back(nullptr);
        std::unique_lock lock(mutex_);
        queue_.push_back(&request);
        wake_.notify_all();
        done_.wait(lock, [&] { return request.done; });
        if (request.error != 0) {
            throw std::system_error(request.error, std::generic_category(),
                                    "cannot start " + argv[0]);
        }
        return request.pid;
    }

private:
    struct Request {
        std::vector<char*> argv;
        pid_t pid = -1;
        int error = 0;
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
            request.error = errno;
            return;
        }
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            childAfterFork(request.argv.data(), parent, errorPipe[1]);
        }
        ::close(errorPipe[1]);
        if (pid < 0) {
            request.error = errno;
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
            request.error = childError != 0 ? childError : ECHILD;
            return;
        }
        request.pid = pid;
    }

    [[noreturn]] static void childAfterFork(char* const* argv, pid_t parent, int errorFd) {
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
        int error = 0;
        // A parent that died before prctl took effect would never send the
        // signal; the child then sees another parent and gives up.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            error = errno;
        } else if (::getppid() != parent) {
            error = ECHILD;
        } else {
            ::execv(argv[0], argv);
            error = errno;
        }
        while (::write(errorFd, &error, sizeof error) < 0 && errno == EINTR) {
        }
        ::_exit(127);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Request*> queue_;
};

}  // namespace

std::shared_ptr<Process> Process::start(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "cannot start an empty command");
    }
    const pid_t pid = Spawner::instance().spawn(argv);
    return std::shared_ptr<Process>(new Process(pid, nullptr));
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

}  // namespace kestrix
