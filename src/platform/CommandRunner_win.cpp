#include "src/platform/CommandRunner.h"

#include <windows.h>

#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

#include "src/platform/PipedChild_win.h"
#include "src/platform/WinText.h"

namespace kestrix {
namespace {

class Handle {
public:
    explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }
    void reset() {
        if (handle_ && handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
        handle_ = nullptr;
    }

private:
    HANDLE handle_;
};

// The value of an environment variable; empty when it is not set.
std::wstring environmentText(const wchar_t* name) {
    const DWORD length = GetEnvironmentVariableW(name, nullptr, 0);
    if (length == 0) {
        return {};
    }
    std::wstring text(length, L'\0');
    text.resize(GetEnvironmentVariableW(name, text.data(), length));
    return text;
}

// The entries of a ";" list, quotes around an entry taken off, empty ones
// left out.
std::vector<std::wstring> listEntries(const std::wstring& list) {
    std::vector<std::wstring> entries;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = list.find(L';', start);
        std::wstring entry = list.substr(start, end - start);
        if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') {
            entry = entry.substr(1, entry.size() - 2);
        }
        if (!entry.empty()) {
            entries.push_back(entry);
        }
        if (end == std::wstring::npos) {
            return entries;
        }
        start = end + 1;
    }
}

// The extensions that a name without one is tried with, in the order of
// PATHEXT (".COM;.EXE;.BAT;.CMD" when it is not set), as Windows tries them.
// Only programs that CreateProcess starts by itself: a batch file would be
// run by cmd, which reads its arguments by rules of its own.
std::vector<std::wstring> programExtensions() {
    std::wstring list = environmentText(L"PATHEXT");
    if (list.empty()) {
        list = L".COM;.EXE;.BAT;.CMD";
    }
    std::vector<std::wstring> extensions;
    for (const std::wstring& extension : listEntries(list)) {
        if (_wcsicmp(extension.c_str(), L".exe") == 0 || _wcsicmp(extension.c_str(), L".com") == 0) {
            extensions.push_back(extension);
        }
    }
    return extensions;
}

// The executable named `program`: as given when it names a folder, otherwise
// the first match in the absolute folders of PATH, in order. A name without
// an extension is tried with each of programExtensions() in turn, never as
// it is (Windows cannot start a file without one). The current folder and
// relative PATH entries are not searched, so a program planted in whatever
// folder the client runs in is never started by mistake.
std::wstring locate(const std::string& program) {
    namespace fs = std::filesystem;
    const fs::path given = fs::path(win::widen(program));
    const std::vector<std::wstring> extensions =
        given.has_extension() ? std::vector<std::wstring>{L""} : programExtensions();
    auto found = [&](const fs::path& base) -> std::wstring {
        for (const std::wstring& extension : extensions) {
            const fs::path candidate = fs::path(base).concat(extension);
            const DWORD attributes = GetFileAttributesW(candidate.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                return candidate.wstring();
            }
        }
        return {};
    };
    if (given.has_parent_path()) {
        return found(given);
    }
    for (const std::wstring& folder : listEntries(environmentText(L"PATH"))) {
        if (!fs::path(folder).is_absolute()) {
            continue;
        }
        if (std::wstring match = found(fs::path(folder) / given); !match.empty()) {
            return match;
        }
    }
    return {};
}

}  // namespace

CommandResult SystemCommandRunner::run(const std::vector<std::string>& argv) {
    CommandResult result;
    if (argv.empty()) {
        return result;
    }
    const std::wstring application = locate(argv[0]);
    if (application.empty()) {
        return result;
    }
    std::wstring commandLine = win::widen(win::commandLine(argv));

    win::PipedChild child;
    if (!win::startPiped(application, std::move(commandLine), CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                         false, child)) {
        return result;
    }
    Handle readEnd(child.output);
    Handle processHandle(child.process.hProcess);
    Handle threadHandle(child.process.hThread);

    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(readEnd.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        result.output.append(buffer, got);
    }
    WaitForSingleObject(processHandle.get(), INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(processHandle.get(), &code)) {
        result.exitCode = static_cast<int>(code);
    }
    return result;
}

bool SystemCommandRunner::isInstalled(const std::string& program) {
    return !program.empty() && !locate(program).empty();
}

}  // namespace kestrix
