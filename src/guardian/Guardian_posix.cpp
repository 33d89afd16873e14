// Linux and macOS: the link is a pipe. The client keeps its write end,
// close-on-exec, for the rest of its life and never writes to it; the
// guardian gets the read end as descriptor 3, whose read returns end of file
// once the client has ended (the kernel closes the write end then, however
// the process ended). No child of the client gets the write end: the
// command runner, the core's spawner and posix_spawn close every descriptor
// not named for the child.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#endif

#include "src/guardian/Guardian.h"
#include "src/guardian/GuardianLink.h"
#include "src/platform/CloseOnExecPipe.h"
#include "src/platform/Platform.h"
#include "src/settings/CommandLine.h"

extern char** environ;

namespace kestrix {
namespace {

constexpr int kLinkDescriptor = 3;
const std::string kLinkText = std::to_string(kLinkDescriptor);

// The client's end of the pipe: open until the process ends.
int clientEnd = -1;

[[noreturn]] void cannotStart(int error) {
    throw std::system_error(error, std::generic_category(), "cannot start the guardian");
}

}  // namespace

std::filesystem::path Guardian::ownProgram() {
#if defined(__APPLE__)
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0) {
        return {};
    }
    path.resize(path.find('\0'));
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::filesystem::path(resolved)
                                              : std::filesystem::path(path);
#else
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/self/exe", ignored);
#endif
}

ProcessId Guardian::start(const std::filesystem::path& hiddenFolder,
                          const std::filesystem::path& program) {
    if (clientEnd >= 0) {
        // One link per process: the guardian watches this process's end.
        cannotStart(EALREADY);
    }
    int ends[2];
    if (!platform::closeOnExecPipe(ends)) {
        cannotStart(errno);
    }
    // The read end goes to descriptor 3 in the child. One that is 3 already
    // would stay close-on-exec there (dup2 onto itself changes nothing), so
    // it is moved above first.
    int readEnd = ends[0];
    if (readEnd <= kLinkDescriptor) {
        readEnd = ::fcntl(ends[0], F_DUPFD_CLOEXEC, kLinkDescriptor + 1);
        ::close(ends[0]);
        if (readEnd < 0) {
            const int error = errno;
            ::close(ends[1]);
            cannotStart(error);
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, readEnd, kLinkDescriptor);
    // Standard error stays the client's: the guardian's few lines go there
    // and to its log file.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // A session of its own: a terminal's Ctrl+C or hang-up, which go to the
    // client's process group, never reach it.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID;
#if defined(__APPLE__)
    posix_spawn_file_actions_addinherit_np(&actions, 2);
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__)
    // Descriptors that libraries opened without close-on-exec stay here.
    posix_spawn_file_actions_addclosefrom_np(&actions, kLinkDescriptor + 1);
#endif
    posix_spawnattr_setflags(&attributes, flags);

    const std::string programText = platform::utf8Text(program);
    const std::string folderText = platform::utf8Text(hiddenFolder);
    std::string option(CommandLine::kGuardianOption);
    std::string link = kLinkText;
    char* argv[] = {const_cast<char*>(programText.c_str()), option.data(), link.data(),
                    const_cast<char*>(folderText.c_str()), nullptr};
    pid_t pid = -1;
    const int error =
        ::posix_spawn(&pid, programText.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(readEnd);
    if (error != 0) {
        ::close(ends[1]);
        cannotStart(error);
    }
    clientEnd = ends[1];
    return pid;
}

namespace guardian_link {

std::vector<std::string> arguments(const std::vector<std::string>& given) {
    return given;
}

bool adopt(const std::string& text) {
    struct stat link {};
    if (text != kLinkText || ::fstat(kLinkDescriptor, &link) != 0 || !S_ISFIFO(link.st_mode) ||
        (::fcntl(kLinkDescriptor, F_GETFL) & O_ACCMODE) != O_RDONLY) {
        return false;
    }
    ::fcntl(kLinkDescriptor, F_SETFD, FD_CLOEXEC);
    // The session's end sends SIGTERM and SIGHUP to every process of it, the
    // guardian's too; it must outlive the client to do its work.
    for (const int signal : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) {
        ::signal(signal, SIG_IGN);
    }
    return true;
}

void awaitEnd() {
    char bytes[64];
    for (;;) {
        const ssize_t got = ::read(kLinkDescriptor, bytes, sizeof bytes);
        if (got == 0 || (got < 0 && errno != EINTR)) {
            break;
        }
    }
    ::close(kLinkDescriptor);
}

}  // namespace guardian_link
}  // namespace kestrix
