#pragma once

// Child processes that live beside the client (the proxy core), and the
// processes of the whole system by name. Children start from an argument
// vector, never through a command interpreter.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrix {

using ProcessId = std::int64_t;

// A program this process started and keeps running. It does not outlive this
// process: on Linux the kernel kills it when the client ends, however the
// client ends; on Windows a job object does the same.
//
// Its standard output and standard error are pipes of ours. A thread of the
// object's own reads both: each line goes to the log as "core: <line>"
// (longer lines than 4096 bytes are cut into pieces of that length), the line
// "ready" on standard output marks the program ready, every other line there
// goes to the line handler, and the last line on standard error is kept as
// its last word. The same thread notices the end.
// The object lives at least until then, whoever else lets it go.
class Process {
public:
    enum class Readiness { Ready, Ended, TimedOut };

    // Told once, on the object's own thread, when the program has ended
    // (whatever ended it, killAndWait included) and everything it wrote has
    // been read.
    using ExitHandler = std::function<void(const Process&)>;

    // Told, on the object's own thread and in order, of each non-empty line
    // on standard output but "ready", without its line end. A handler that
    // is slow holds up the reading of the program's output.
    using LineHandler = std::function<void(const std::string& line)>;

    // Starts argv[0], a path that is used as it stands (no search), with
    // argv[1..] as its arguments (UTF-8). It gets no descriptor or handle of
    // ours but its three standard ones. Throws std::system_error when the
    // program cannot be started; the error names argv[0]. Any thread may
    // call it.
    static std::shared_ptr<Process> start(const std::vector<std::string>& argv,
                                          ExitHandler onExit = {}, LineHandler onLine = {});

    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    ProcessId pid() const { return pid_; }

    // Waits up to `limit` for the line "ready" on standard output. A program
    // that ends first, or has ended, without having written it is Ended.
    Readiness waitReady(std::chrono::milliseconds limit) const;

    // The last non-empty line written on standard error; empty when none.
    std::string lastLine() const;

    bool ended() const;
    // How it ended ("exit status 1", "killed by signal 9"); empty until then.
    std::string endDescription() const;

    // Kills the program at once (no chance to clean up) and waits until it
    // has ended and its output has been read. A program that had ended
    // already is only waited for. Any thread may call it, the exit handler's
    // included.
    void killAndWait();

    // Asks the program to end (SIGTERM) and kills it only when it is still
    // there after `grace`; then as killAndWait. Windows has no such request:
    // there it is killAndWait.
    void endAndWait(std::chrono::milliseconds grace);

private:
    class Watcher;  // per platform: reads the pipes, notices the end

    enum Stream { Output = 0, Error = 1 };

    Process(ProcessId pid, void* handle, ExitHandler onExit, LineHandler onLine)
        : pid_(pid), handle_(handle), onLine_(std::move(onLine)), onExit_(std::move(onExit)) {}

    // For the watcher. `received` and `closed` of one stream are called from
    // one thread at a time.
    void received(Stream stream, const char* data, std::size_t size);
    void closed(Stream stream);
    void takeLine(Stream stream, std::string line);
    // Marks the end, wakes the waiters, then tells the exit handler.
    void finish(std::string description);

    const ProcessId pid_;
    void* handle_;  // the Windows process handle; unused elsewhere
    std::string pending_[2];
    const LineHandler onLine_;  // called by the reader of standard output only

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool ready_ = false;
    bool collected_ = false;  // Unix: reaped, so the id may name a stranger now
    bool ended_ = false;
    std::string lastLine_;
    std::string endDescription_;
    ExitHandler onExit_;
};

#ifndef _WIN32
// The ids of every process of the system whose executable name is exactly one
// of `names`. Processes that cannot be inspected are left out. (The tests'
// view of the processes; the sweep asks findProcessesRunning.)
std::vector<ProcessId> findProcessesNamed(const std::vector<std::string>& names);
#endif

// The ids of the processes of this user (the same user id; on Windows the
// same user and session) that run the file `executable`, whatever they call
// themselves. A copy of that file elsewhere, or another program under its
// name, is not one of them. Processes that cannot be inspected are left out.
std::vector<ProcessId> findProcessesRunning(const std::filesystem::path& executable);

// Ends those of `pids` that still run `executable` as this user, each checked
// again as it is signalled: asks them to end (SIGTERM) and kills (SIGKILL)
// the ones still there after `grace`. Windows has no such request, so there
// they are terminated at once. Returns once all have ended, or a second
// after the kill.
void endProcessesRunning(const std::vector<ProcessId>& pids,
                         const std::filesystem::path& executable, std::chrono::milliseconds grace);

}  // namespace kestrix
