#include <mach-o/dyld.h>
#include <signal.h>
#include <sys/event.h>
#include <sys/resource.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

// The hard limit is often RLIM_INFINITY, which setrlimit refuses as a soft
// limit: the most a process may open is kern.maxfilesperproc, and some
// releases refuse more than OPEN_MAX as well.
std::uint64_t CorePlatform::raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    int perProcess = 0;
    std::size_t size = sizeof perProcess;
    rlim_t most = limit.rlim_max;
    if (::sysctlbyname("kern.maxfilesperproc", &perProcess, &size, nullptr, 0) == 0 &&
        perProcess > 0) {
        most = std::min<rlim_t>(most, static_cast<rlim_t>(perProcess));
    }
    for (const rlim_t wanted : {most, std::min<rlim_t>(most, OPEN_MAX)}) {
        if (wanted <= limit.rlim_cur) {
            break;
        }
        rlimit raised = limit;
        raised.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
            break;
        }
    }
    return limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t CorePlatform::physicalMemory() {
    std::uint64_t bytes = 0;
    std::size_t size = sizeof bytes;
    return ::sysctlbyname("hw.memsize", &bytes, &size, nullptr, 0) == 0 ? bytes : 0;
}

}  // namespace kestrix::core
