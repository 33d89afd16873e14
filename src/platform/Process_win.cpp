#include "src/platform/Process.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "src/platform/PipedChild_win.h"
#include "src/platform/WinText.h"

namespace kestrix {
namespace {

// Every child goes into this job. The handle is never closed, so Windows
// closes it when the client ends, however it ends, and the job's limit then
// kills the children.
HANDLE childJob() {
    static HANDLE job = [] {
        HANDLE created = CreateJobObjectW(nullptr, nullptr);
        if (created) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits,
                                    sizeof limits);
        }
        return created;
    }();
    return job;
}

std::string described(DWORD code) {
    // Exceptions and kills from outside end with NTSTATUS values, read in hex.
    if (code >= 0xC0000000) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
        return std::string("exit code ") + hex;
    }
    return "exit code " + std::to_string(code);
}

}  // namespace

class Process::Watcher {
public:
    // Reads both pipes (ours to close) until the child has closed them, then
    // waits for its end and finishes `process`, on threads of their own.
    static void watch(const std::shared_ptr<Process>& process, HANDLE output, HANDLE error) {
        std::thread([process, output, error] {
            std::thread errorReader;
            try {
                errorReader = std::thread([&] { read(*process, Error, error); });
            } catch (const std::system_error&) {
                read(*process, Error, error);  // one after the other, then
            }
            read(*process, Output, output);
            if (errorReader.joinable()) {
                errorReader.join();
            }
            const auto handle = static_cast<HANDLE>(process->handle_);
            WaitForSingleObject(handle, INFINITE);
            DWORD code = 0;
            GetExitCodeProcess(handle, &code);
            process->finish(described(code));
        }).detach();
    }

private:
    static void read(Process& process, Stream stream, HANDLE pipe) {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            process.received(stream, buffer, got);
        }
        process.closed(stream);
        CloseHandle(pipe);
    }
};

std::shared_ptr<Process> Process::start(const std::vector<std::string>& argv, ExitHandler onExit,
                                        LineHandler onLine) {
    if (argv.empty()) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "cannot start an empty command");
    }
    auto failure = [&argv](DWORD error) {
        return std::system_error(static_cast<int>(error), std::system_category(),
                                 "cannot start " + argv[0]);
    };
    const std::wstring application = win::widen(argv[0]);
    std::wstring commandLine = win::widen(win::commandLine(argv));

    // Suspended until it is in the job, so not even its first instructions
    // run outside it. No console window. Standard output and error go to
    // pipes of their own.
    win::PipedChild child;
    if (!win::startPiped(application, std::move(commandLine),
                         CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, true,
                         child)) {
        throw failure(GetLastError());
    }
    PROCESS_INFORMATION& process = child.process;
    auto abandon = [&process, &child] {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        CloseHandle(child.output);
        CloseHandle(child.error);
    };

    HANDLE job = childJob();
    if (!job || !AssignProcessToJobObject(job, process.hProcess)) {
        const DWORD error = GetLastError();
        abandon();
        throw failure(error);
    }
    std::shared_ptr<Process> started(
        new Process(process.dwProcessId, process.hProcess, std::move(onExit), std::move(onLine)));
    try {
        Watcher::watch(started, child.output, child.error);
    } catch (const std::system_error&) {
        // The object must not close the handle that abandon closes.
        started->handle_ = nullptr;
        abandon();
        throw;
    }
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    return started;
}

Process::~Process() {
    if (handle_) {
        CloseHandle(static_cast<HANDLE>(handle_));
    }
}

void Process::killAndWait() {
    // The handle stays open while the object lives, so the id cannot name a
    // stranger meanwhile.
    TerminateProcess(static_cast<HANDLE>(handle_), 1);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ended_; });
}

void Process::endAndWait(std::chrono::milliseconds) {
    killAndWait();
}

namespace {

// The process token's user, or nothing when it cannot be read.
std::vector<BYTE> userOf(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
        return {};
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    const bool read =
        size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size) != 0;
    CloseHandle(token);
    return read ? user : std::vector<BYTE>{};
}

bool sameUser(const std::vector<BYTE>& a, const std::vector<BYTE>& b) {
    return !a.empty() && !b.empty() &&
           EqualSid(reinterpret_cast<const TOKEN_USER*>(a.data())->User.Sid,
                    reinterpret_cast<const TOKEN_USER*>(b.data())->User.Sid) != 0;
}

std::wstring fullPath(const std::filesystem::path& file) {
    const std::wstring given = file.wstring();
    const DWORD size = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return given;
    }
    std::wstring full(size, L'\0');
    const DWORD written = GetFullPathNameW(given.c_str(), size, full.data(), nullptr);
    full.resize(written < size ? written : 0);
    return full.empty() ? given : full;
}

bool samePath(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// A handle to `pid` when it runs `executable` as this user in this session;
// null otherwise. A handle held keeps the id from naming another process.
HANDLE openIfOurs(DWORD pid, const std::wstring& executable) {
    DWORD session = 0, ourSession = 0;
    if (pid == GetCurrentProcessId() || !ProcessIdToSessionId(pid, &session) ||
        !ProcessIdToSessionId(GetCurrentProcessId(), &ourSession) || session != ourSession) {
        return nullptr;
    }
    HANDLE process = OpenProcess(
        PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (!process) {
        return nullptr;  // gone, or not ours to end
    }
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    const bool ours = QueryFullProcessImageNameW(process, 0, image.data(), &size) != 0 &&
                      samePath(image.substr(0, size), executable) &&
                      sameUser(userOf(process), userOf(GetCurrentProcess()));
    if (!ours) {
        CloseHandle(process);
        return nullptr;
    }
    return process;
}

}  // namespace

std::vector<ProcessId> findProcessesRunning(const std::filesystem::path& executable) {
    const std::wstring wanted = fullPath(executable);
    const std::wstring name = executable.filename().wstring();
    std::vector<ProcessId> found;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return found;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        // The name first: opening every process of the system would be slow.
        if (!samePath(entry.szExeFile, name)) {
            continue;
        }
        if (HANDLE process = openIfOurs(entry.th32ProcessID, wanted)) {
            found.push_back(entry.th32ProcessID);
            CloseHandle(process);
        }
    }
    CloseHandle(snapshot);
    return found;
}

void endProcessesRunning(const std::vector<ProcessId>& pids,
                         const std::filesystem::path& executable, std::chrono::milliseconds) {
    const std::wstring wanted = fullPath(executable);
    std::vector<HANDLE> ended;
    for (const ProcessId pid : pids) {
        HANDLE process = openIfOurs(static_cast<DWORD>(pid), wanted);
        if (!process) {
            continue;
        }
        if (TerminateProcess(process, 1)) {
            ended.push_back(process);
        } else {
            CloseHandle(process);
        }
    }
    for (HANDLE process : ended) {
        WaitForSingleObject(process, 1000);
        CloseHandle(process);
    }
}

}  // namespace kestrix
