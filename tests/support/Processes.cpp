#include "tests/support/Processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <stdexcept>

#include "src/platform/CloseOnExecPipe.h"

extern char** environ;

namespace kestrix::test {
namespace {

// An inherited entry whose name is also in `extra` is left out, so the child never sees both: with
// PATH=/bin inherited and PATH=/x in `extra`, only PATH=/x is passed on.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> entries;
    for (char** it = environ; *it; ++it) {
        const std::string entry = *it;
        const auto name = entry.substr(0, entry.find('='));
        if (!extra.count(name)) {
            entries.push_back(entry);
        }
    }
    for (const auto& [name, value] : extra) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// The result points into the strings' own buffers, so `strings` must outlive it and stay
// unchanged. The closing null pointer marks the end of the array for exec.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            posix_spawn_file_actions_t* actions) {
    std::vector<std::string> args = argv;
    std::vector<std::string> envStrings = environmentWith(env);
    auto argPtrs = pointers(args);
    auto envPtrs = pointers(envStrings);
    pid_t pid = -1;
    const int error =
        posix_spawnp(&pid, argPtrs[0], actions, nullptr, argPtrs.data(), envPtrs.data());
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (error != 0) {
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
    }
    return pid;
}

}  // namespace

RunResult runProgram(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env, std::chrono::seconds limit) {
    int pipeFds[2];
    if (!platform::closeOnExecPipe(pipeFds)) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe's own descriptors close on exec, but the copies made by dup2 do not, so the program
    // keeps the pipe only as its standard output and standard error.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid;
    try {
        pid = spawn(argv, env, &actions);
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[0]);
        close(pipeFds[1]);
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    // While this process held the write end open, read would never report end of file.
    close(pipeFds[1]);

    RunResult result;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // The loop only sends the signal; waitpid below reaps the process, and a death by
            // SIGKILL gives status -1.
            kill(pid, SIGKILL);
            break;
        }
        pollfd fd{pipeFds[0], POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the time left is worked out
        // again.
        if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool programExists(const std::string& name) {
    try {
        return runProgram({"which", name}).status == 0;
    } catch (const std::exception&) {
        return false;
    }
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env,
                           const std::string& logFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!logFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    try {
        pid_ = spawn(argv, env, &actions);
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
    if (reaped_) {
        return false;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return false;
    }
    return true;
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
    waitFor([this] { return !running(); }, limit);
    return reaped_ ? status_ : -1;
}

void ChildProcess::stop() {
    if (!running()) {
        return;
    }
    kill(pid_, SIGTERM);
    // wait() also gives -1 for a process ended by a signal, the usual effect of SIGTERM; running()
    // tells that case from a process that is still alive and needs SIGKILL.
    if (wait(std::chrono::seconds(5)) == -1 && running()) {
        kill(pid_, SIGKILL);
        wait(std::chrono::seconds(5));
    }
}

}  // namespace kestrix::test
