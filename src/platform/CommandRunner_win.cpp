#include "src/platform/CommandRunner.h"

#include <windows.h>

#include <filesystem>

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

// The folder of the executable named `program`: as given when it names a
// folder, otherwise the first match in PATH, trying ".exe" when the name has
// no extension. The current folder is not searched, so a program planted
// there is never started by mistake.
std::wstring locate(const std::string& program) {
    namespace fs = std::filesystem;
    const fs::path given = fs::path(win::widen(program));
    auto candidates = [](const fs::path& base) {
        std::vector<fs::path> list{base};
        if (!base.has_extension()) {
            list.push_back(fs::path(base).concat(L".exe"));
        }
        return list;
    };
    auto isFile = [](const fs::path& path) {
        const DWORD attributes = GetFileAttributesW(path.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    };
    if (given.has_parent_path()) {
        for (const auto& candidate : candidates(given)) {
            if (isFile(candidate)) {
                return candidate.wstring();
            }
        }
        return {};
    }
    const DWORD length = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (length == 0) {
        return {};
    }
    std::wstring path(length, L'\0');
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), length));
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find(L';', start);
        std::wstring folder = path.substr(start, end - start);
        if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') {
            folder = folder.substr(1, folder.size() - 2);
        }
        if (!folder.empty()) {
            for (const auto& candidate : candidates(fs::path(folder) / given)) {
                if (isFile(candidate)) {
                    return candidate.wstring();
                }
            }
        }
        if (end == std::wstring::npos) {
            return {};
        }
        start = end + 1;
    }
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
