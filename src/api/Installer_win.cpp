#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include "src/api/InstallerWindows.h"
#include "src/settings/Settings.h"

namespace kestrix {
namespace {

// ERROR_ELEVATION_REQUIRED, which not every SDK's winerror.h declares.
constexpr DWORD kElevationRequired = 740;

class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (handle_) {
            CloseHandle(handle_);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

int waitForExit(HANDLE process) {
    Handle owned(process);
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    return GetExitCodeProcess(process, &code) ? static_cast<int>(code) : -1;
}

// The installer runs as a process of its own: no handles of ours are
// inherited and it is not part of the client's job, so what it starts (the
// new client, for one) outlives this process.
int launchAndWait(const std::filesystem::path& program) {
    const std::wstring path = program.wstring();
    std::wstring commandLine = L"\"" + path + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                       CREATE_BREAKAWAY_FROM_JOB | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                       &startup, &process) ||
        CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                       CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &process)) {
        CloseHandle(process.hThread);
        return waitForExit(process.hProcess);
    }
    if (GetLastError() != kElevationRequired) {
        return -1;
    }
    // An installer whose manifest asks for administrator rights can only be
    // started through the elevation prompt. The file is given on its own,
    // with no parameters; nothing is interpreted by a command shell.
    SHELLEXECUTEINFOW execute{};
    execute.cbSize = sizeof execute;
    execute.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    execute.lpVerb = L"runas";
    execute.lpFile = path.c_str();
    execute.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&execute) || !execute.hProcess) {
        return -1;
    }
    return waitForExit(execute.hProcess);
}

}  // namespace

std::unique_ptr<Installer> Installer::forThisPlatform() {
    return std::make_unique<WindowsInstaller>(Settings::deploy.windows_signer, launchAndWait);
}

}  // namespace kestrix
