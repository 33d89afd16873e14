#include "src/platform/Process.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "src/log/Log.h"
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

// Forwards what the child writes, line by line, to the client's log. A GUI
// program has no standard handles to share, so without this the core's own
// one-line reason for ending would be lost. Ends when the child's end of the
// pipe closes, that is when the child has ended.
constexpr std::size_t kLongestLine = 4096;

void forwardOutput(HANDLE readEnd) {
    std::thread([readEnd] {
        std::string pending;
        char buffer[4096];
        DWORD got = 0;
        auto flush = [&pending](std::size_t end) {
            std::string line = pending.substr(0, end);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (!line.empty()) {
                LOG_INFO("core: " + line);
            }
        };
        while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            pending.append(buffer, got);
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                flush(end);
                pending.erase(0, end + 1);
            }
            // A child that never ends its line costs no more than this.
            while (pending.size() >= kLongestLine) {
                flush(kLongestLine);
                pending.erase(0, kLongestLine);
            }
        }
        flush(pending.size());
        CloseHandle(readEnd);
    }).detach();
}

}  // namespace

std::shared_ptr<Process> Process::start(const std::vector<std::string>& argv) {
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
    // run outside it. No console window. Standard output and error go to one
    // pipe, whose lines reach the log.
    win::PipedChild child;
    if (!win::startPiped(application, std::move(commandLine),
                         CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, true,
                         child)) {
        throw failure(GetLastError());
    }
    PROCESS_INFORMATION& process = child.process;
    HANDLE readEnd = child.output;

    HANDLE job = childJob();
    if (!job || !AssignProcessToJobObject(job, process.hProcess)) {
        const DWORD error = GetLastError();
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        CloseHandle(readEnd);
        throw failure(error);
    }
    forwardOutput(readEnd);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    return std::shared_ptr<Process>(new Process(process.dwProcessId, process.hProcess));
}

Process::~Process() {
    if (handle_) {
        CloseHandle(static_cast<HANDLE>(handle_));
    }
}

void Process::killAndWait() {
    if (ended_) {
        return;
    }
    ended_ = true;
    auto handle = static_cast<HANDLE>(handle_);
    TerminateProcess(handle, 1);
    WaitForSingleObject(handle, INFINITE);
}

std::vector<ProcessId> findProcessesNamed(const std::vector<std::string>& names) {
    std::vector<std::wstring> wanted;
    for (const auto& name : names) {
        wanted.push_back(win::widen(name));
    }
    std::vector<ProcessId> found;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return found;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (std::find(wanted.begin(), wanted.end(), std::wstring(entry.szExeFile)) !=
            wanted.end()) {
            found.push_back(entry.th32ProcessID);
        }
    }
    CloseHandle(snapshot);
    return found;
}

bool killProcess(ProcessId pid) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (!process) {
        return false;
    }
    const bool killed = TerminateProcess(process, 1) != 0;
    CloseHandle(process);
    return killed;
}

}  // namespace kestrix
