// Watching, killing and collecting children, shared by Linux and macOS.

#include "src/platform/Process_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace kestrix {
namespace {

std::string described(int status) {
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        const char* name = ::strsignal(WTERMSIG(status));
        return "killed by signal " + std::to_string(WTERMSIG(status)) +
               (name ? std::string(" (") + name + ")" : "");
    }
    return "status " + std::to_string(status);
}

}  // namespace

std::shared_ptr<Process> Process::Watcher::make(ProcessId pid, ExitHandler onExit,
                                                LineHandler onLine) {
    return std::shared_ptr<Process>(
        new Process(pid, nullptr, std::move(onExit), std::move(onLine)));
}

void Process::Watcher::watch(std::shared_ptr<Process> process, int output, int error,
                             int exitFd) {
    // The thread holds the object until the end, so killAndWait and the exit
    // handler always find it.
    const auto pid = static_cast<pid_t>(process->pid());
    auto body = [process, pid, output, error, exitFd] {
        pollfd fds[3] = {{output, POLLIN, 0}, {error, POLLIN, 0}, {exitFd, POLLIN, 0}};
        const Stream streams[2] = {Output, Error};
        char buffer[4096];
        // True when something was read; a stream at its end is closed.
        auto readOnce = [&](int n) {
            ssize_t got;
            while ((got = ::read(fds[n].fd, buffer, sizeof buffer)) < 0 && errno == EINTR) {
            }
            if (got > 0) {
                process->received(streams[n], buffer, static_cast<std::size_t>(got));
                return true;
            }
            if (got < 0 && errno == EAGAIN) {
                return false;
            }
            process->closed(streams[n]);
            ::close(fds[n].fd);
            fds[n].fd = -1;  // poll leaves a negative descriptor alone
            return false;
        };
        while (fds[0].fd >= 0 || fds[1].fd >= 0) {
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            if (fds[2].fd >= 0 && (fds[2].revents & POLLNVAL)) {
                // Not a descriptor poll can watch here: the pipes tell the end.
                fds[2].fd = -1;
            } else if (fds[2].fd >= 0 && fds[2].revents != 0) {
                // Ended: what it wrote is in the pipes already. Whatever a
                // descendant writes later is not its word.
                for (int n = 0; n < 2; ++n) {
                    if (fds[n].fd >= 0) {
                        ::fcntl(fds[n].fd, F_SETFL, ::fcntl(fds[n].fd, F_GETFL) | O_NONBLOCK);
                        while (readOnce(n)) {
                        }
                    }
                }
                break;
            }
            for (int n = 0; n < 2; ++n) {
                if (fds[n].fd >= 0 && fds[n].revents != 0) {
                    readOnce(n);
                }
            }
        }
        for (int n = 0; n < 2; ++n) {
            if (fds[n].fd >= 0) {
                process->closed(streams[n]);
                ::close(fds[n].fd);
            }
        }
        if (exitFd >= 0) {
            ::close(exitFd);
        }

        // Waits for the end without collecting, then collects under the lock
        // that killAndWait takes: a kill never reaches an id set free.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
               errno == EINTR) {
        }
        int status = 0;
        {
            std::lock_guard lock(process->mutex_);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            process->collected_ = true;
        }
        process->finish(described(status));
    };
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        // Unwatched, it could neither be waited for nor killed safely later.
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        for (const int fd : {output, error, exitFd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        throw;
    }
}

Process::~Process() = default;

void Process::killAndWait() {
    std::unique_lock lock(mutex_);
    if (!collected_) {
        ::kill(static_cast<pid_t>(pid_), SIGKILL);
    }
    changed_.wait(lock, [this] { return ended_; });
}

void Process::endAndWait(std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex_);
    if (!collected_) {
        ::kill(static_cast<pid_t>(pid_), SIGTERM);
    }
    if (!changed_.wait_for(lock, grace, [this] { return ended_; }) && !collected_) {
        ::kill(static_cast<pid_t>(pid_), SIGKILL);
    }
    changed_.wait(lock, [this] { return ended_; });
}

}  // namespace kestrix
