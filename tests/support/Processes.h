#pragma once

// Outside programs for tests: run one to its end, or keep one running for the
// length of a test. Started from argument vectors, never through a shell.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace kestrix::test {

struct RunResult {
    int status = -1;     // exit status, or -1 when it did not exit normally
    std::string output;  // standard output and standard error together
};

// Runs argv[0] (looked up in PATH) with the extra environment entries and
// waits for it; a program still running after `limit` is killed.
RunResult runProgram(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env = {},
                     std::chrono::seconds limit = std::chrono::seconds(60));

bool programExists(const std::string& name);

// A program running in the background; killed (SIGTERM, then SIGKILL) and
// reaped when the object goes. Its output goes to `logFile` when one is given.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env = {},
                 const std::string& logFile = "");
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Waits up to `limit` for the end; the exit status, or -1 when it did not
    // end (or ended by a signal).
    int wait(std::chrono::milliseconds limit);
    // The signal that ended it; 0 while it runs or when it exited.
    int endSignal() const { return signal_; }
    void stop();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    int signal_ = 0;
};

// Polls `condition` every 50 ms until it holds or `limit` passes.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace kestrix::test
