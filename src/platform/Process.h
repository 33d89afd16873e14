#pragma once

// Child processes that live beside the client (the proxy core), and the
// processes of the whole system by name. Children start from an argument
// vector, never through a command interpreter.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrix {

using ProcessId = std::int64_t;

// A program this process started and keeps running. It does not outlive this
// process: on Linux the kernel kills it when the client ends, however the
// client ends; on Windows a job object does the same.
class Process {
public:
    // Starts argv[0], a path that is used as it stands (no search), with
    // argv[1..] as its arguments (UTF-8). On Unix it shares this process's
    // standard output and error; on Windows, where the client has none, each
    // line it writes there goes to the log. Throws std::system_error when the program cannot be
    // started; the error names argv[0]. Any thread may call it.
    static std::shared_ptr<Process> start(const std::vector<std::string>& argv);

    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    ProcessId pid() const { return pid_; }

    // Kills the program at once (no chance to clean up) and waits until it
    // has ended. A program that had ended already is only collected. Later
    // calls do nothing.
    void killAndWait();

private:
    Process(ProcessId pid, void* handle) : pid_(pid), handle_(handle) {}

    ProcessId pid_;
    void* handle_;  // the Windows process handle; unused elsewhere
    bool ended_ = false;
};

// The ids of every process of the system whose executable name is exactly one
// of `names`. Processes that cannot be inspected are left out.
std::vector<ProcessId> findProcessesNamed(const std::vector<std::string>& names);

// Kills the process `pid` at once; false when it could not be killed (gone
// already, or not ours to kill).
bool killProcess(ProcessId pid);

}  // namespace kestrix
