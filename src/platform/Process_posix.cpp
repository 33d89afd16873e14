// Killing and collecting children, shared by Linux and macOS.

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "src/platform/Process.h"

namespace kestrix {

// A child that is never collected stays a zombie until the client ends; its
// id cannot be reused meanwhile, so a later kill never hits a stranger.
Process::~Process() = default;

void Process::killAndWait() {
    if (ended_) {
        return;
    }
    ended_ = true;
    const auto pid = static_cast<pid_t>(pid_);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool killProcess(ProcessId pid) {
    return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

}  // namespace kestrix
