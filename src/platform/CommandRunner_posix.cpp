/*
 * Starts a program with its standard output on a pipe, reads that pipe to its end and only then
 * collects the exit status. Failures before the program starts return the default result, with
 * exit code -1 and no output. The lookup in isInstalled is separate from the one posix_spawnp
 * makes when running.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "src/platform/CloseOnExecPipe.h"
#include "src/platform/CommandRunner.h"
#include "src/platform/Platform.h"

extern char** environ;

namespace kestrix {
namespace {

// Closes the descriptor when it goes, so every early return cleans up.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        // Marks the descriptor as gone, so the destructor cannot close a number that has since
        // been reused.
        fd_ = -1;
    }

private:
    int fd_;
};

}  // namespace

CommandResult SystemCommandRunner::run(const std::vector<std::string>& argv) {
    CommandResult result;
    if (argv.empty()) {
        return result;
    }
    int fds[2];
    if (!platform::closeOnExecPipe(fds)) {
        return result;
    }
    Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copy made by dup2 does not inherit close-on-exec, so the child keeps it as standard
    // output while the original end closes.
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Descriptors that libraries opened without close-on-exec (the toolkit's,
    // libcurl's) stay with us.
#if defined(__GLIBC__)
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

    // A blocked signal mask survives exec; the program starts with none.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
#if defined(__APPLE__)
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_CLOEXEC_DEFAULT);
#else
    // The mask set above takes effect only with this flag.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
#endif

    std::vector<char*> args;
    for (const auto& arg : argv) {
        // posix_spawnp takes non-const pointers but does not change the strings; they stay owned
        // by argv, which outlives the call.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = -1;
    // The error comes back as the return value, not through errno.
    const int error = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Our copy of the write end must go before reading starts, or read would never report end of
    // file and the loop below would hang.
    writeEnd.reset();
    if (error != 0) {
        return result;
    }

    char buffer[4096];
    // Reading comes before waiting: a program that fills the pipe blocks until someone reads, so
    // waiting first could deadlock. A signal that interrupts read is retried; other errors end the
    // output there.
    for (;;) {
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    int status = 0;
    // Reaps the child so that no zombie remains, trying again when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return result;
        }
    }
    // A program killed by a signal keeps exit code -1, though its output so far is returned.
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    }
    return result;
}

bool SystemCommandRunner::isInstalled(const std::string& program) {
    if (program.empty()) {
        return false;
    }
    // Follows symbolic links and insists on a regular file, since a folder can pass the X_OK test
    // too.
    auto executable = [](const std::filesystem::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
               ::access(path.c_str(), X_OK) == 0;
    };
    if (program.find('/') != std::string::npos) {
        return executable(program);
    }
    const std::string path = platform::getEnvironment("PATH").value_or("/usr/bin:/bin");
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find(':', start);
        // For the last entry end is npos, and substr cuts the oversized length at the end of the
        // string.
        const std::string folder = path.substr(start, end - start);
        // An empty PATH entry means the current folder: "/bin::/usr/bin" searches /bin, then ".",
        // then /usr/bin.
        if (executable(std::filesystem::path(folder.empty() ? "." : folder) / program)) {
            return true;
        }
        if (end == std::string::npos) {
            return false;
        }
        start = end + 1;
    }
}

}  // namespace kestrix
