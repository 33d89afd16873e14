#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "src/platform/CloseOnExecPipe.h"
#include "src/server/ExitSignals.h"

namespace kestrix {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The handler only writes one byte, which is async-signal-safe; the watcher
// thread does the rest.
int wakeFd = -1;

void onSignal(int signal) {
    // The signal may land between a failed call and its check of errno, which write could
    // overwrite.
    const int savedErrno = errno;
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(wakeFd, &byte, 1);
    errno = savedErrno;
}

}  // namespace

void watchExitSignals(std::function<void()> onRequest) {
    int fds[2];
    if (!platform::closeOnExecPipe(fds)) {
        return;  // the signals keep their default effect
    }
    wakeFd = fds[1];
    const int readFd = fds[0];
    std::thread([readFd, onRequest = std::move(onRequest)] {
        char byte = 0;
        while (::read(readFd, &byte, 1) != 1) {
            if (errno != EINTR) {
                return;
            }
        }
        // The end of a desktop session sends SIGHUP together with SIGTERM
        // (to every process of the session's scope): a hang-up while the
        // exit is under way is part of the same request, never the second
        // one that ends the process.
        struct sigaction after {};
        for (const int signal : kSignals) {
            after.sa_handler = signal == SIGHUP ? SIG_IGN : SIG_DFL;
            ::sigaction(signal, &after, nullptr);
        }
        onRequest();
    }).detach();

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : kSignals) {
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace kestrix
