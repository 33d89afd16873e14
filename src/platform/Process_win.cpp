#include "src/platform/Process.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include <algorithm>
#include <system_error>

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

}  // namespace

std::shared_ptr<Process> Process::start(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "cannot start an empty command");
    }
    const std::wstring application = win::widen(argv[0]);
    std::wstring commandLine = win::widen(win::commandLine(argv));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // Suspended until it is in the job, so not even its first instructions
    // run outside it. No console window.
    if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        nullptr, &startup, &process)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "cannot start " + argv[0]);
    }
    HANDLE job = childJob();
    if (!job || !AssignProcessToJobObject(job, process.hProcess)) {
        const DWORD error = GetLastError();
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        throw std::system_error(static_cast<int>(error), std::system_category(),
                                "cannot start " + argv[0]);
    }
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
