#include <mach-o/dyld.h>
#include <signal.h>
#include <sys/event.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/CorePlatform.h"

namespace kestrix::core {

std::vector<std::string> CorePlatform::arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

std::filesystem::path CorePlatform::executablePath() {
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
        return {};
    }
    std::error_code error;
    auto path = std::filesystem::canonical(buffer.data(), error);
    return error ? std::filesystem::path(buffer.data()) : path;
}

void CorePlatform::ignoreBrokenPipes() {
    signal(SIGPIPE, SIG_IGN);
}

// macOS has no parent-death signal: a kqueue watches the parent's exit.
void CorePlatform::endWithParent() {
    const pid_t parent = ::getppid();
    const int queue = ::kqueue();
    if (queue < 0) {
        return;
    }
    struct kevent watch;
    EV_SET(&watch, parent, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
    // Fails with ESRCH when the parent is gone already; a changed parent means
    // it went before the watch was set.
    if (::kevent(queue, &watch, 1, nullptr, 0, nullptr) != 0 || ::getppid() != parent) {
        ::close(queue);
        ::_exit(0);
    }
    std::thread([queue] {
        struct kevent event;
        while (::kevent(queue, nullptr, 0, &event, 1, nullptr) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }).detach();
}

}  // namespace kestrix::core
