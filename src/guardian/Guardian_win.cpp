// Windows: the link is a handle of the client's own process, which the
// guardian inherits (and nothing else): it is signalled when the client has
// ended, however it ended, TerminateProcess included. The command line
// carries its value, which inheritance keeps.

#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "src/guardian/Guardian.h"
#include "src/guardian/GuardianLink.h"
#include "src/platform/Platform.h"
#include "src/platform/WinText.h"
#include "src/settings/CommandLine.h"

namespace kestrix {
namespace {

// The guardian's handle of the client's process.
HANDLE guardedClient = nullptr;
// The client's: whether it started its guardian.
bool guardianStarted = false;

[[noreturn]] void cannotStartGuardian(DWORD error) {
    throw std::system_error(static_cast<int>(error), std::system_category(),
                            "cannot start the guardian");
}

}  // namespace

std::filesystem::path Guardian::ownProgram() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (size == 0) {
            return {};
        }
        if (size < path.size()) {
            path.resize(size);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

ProcessId Guardian::start(const std::filesystem::path& hiddenFolder,
                          const std::filesystem::path& program) {
    if (guardianStarted) {
        // One guardian per process: it watches this process's end.
        cannotStartGuardian(ERROR_ALREADY_EXISTS);
    }
    HANDLE self = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self,
                         SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, 0)) {
        cannotStartGuardian(GetLastError());
    }
    const std::vector<std::string> argv = {
        platform::utf8Text(program), std::string(CommandLine::kGuardianOption),
        std::to_string(reinterpret_cast<std::uintptr_t>(self)), platform::utf8Text(hiddenFolder)};
    std::wstring commandLine = win::widen(win::commandLine(argv));

    // Only that one handle is inherited, even while another thread makes
    // inheritable handles of its own.
    SIZE_T attributeSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<char> attributeBuffer(attributeSize);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    HANDLE inherited[] = {self};
    const bool prepared =
        InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize) &&
        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                  sizeof inherited, nullptr, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION process{};
    const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
    auto create = [&](DWORD extra) {
        return CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                              flags | extra, nullptr, nullptr, &startup.StartupInfo, &process);
    };
    // Out of any job this process runs in, where the job allows it: a job
    // that ends its processes when it closes would take the guardian along.
    bool started = prepared && create(CREATE_BREAKAWAY_FROM_JOB);
    if (prepared && !started && GetLastError() == ERROR_ACCESS_DENIED) {
        started = create(0);
    }
    const DWORD error = GetLastError();
    if (prepared) {
        DeleteProcThreadAttributeList(attributes);
    }
    CloseHandle(self);
    if (!started) {
        cannotStartGuardian(error);
    }
    guardianStarted = true;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return process.dwProcessId;
}

namespace guardian_link {

std::vector<std::string> arguments(const std::vector<std::string>& given) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) {
        return given;
    }
    std::vector<std::string> read;
    for (int n = 1; n < count; ++n) {
        read.push_back(win::narrow(wide[n]));
    }
    LocalFree(wide);
    return read;
}

bool adopt(const std::string& text) {
    if (text.empty() || text.size() > 20 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const auto value = static_cast<std::uintptr_t>(std::stoull(text));
    HANDLE handle = reinterpret_cast<HANDLE>(value);
    // A handle of another process, as only the client hands it over.
    const DWORD pid = value != 0 ? GetProcessId(handle) : 0;
    if (pid == 0 || pid == GetCurrentProcessId()) {
        return false;
    }
    guardedClient = handle;
    return true;
}

void awaitEnd() {
    WaitForSingleObject(guardedClient, INFINITE);
    CloseHandle(guardedClient);
    guardedClient = nullptr;
}

}  // namespace guardian_link
}  // namespace kestrix
