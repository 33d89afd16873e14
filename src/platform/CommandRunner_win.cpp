#include "src/platform/CommandRunner.h"

#include <windows.h>

#include <filesystem>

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
    HANDLE* out() { return &handle_; }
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

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle readEnd, writeEnd;
    if (!CreatePipe(readEnd.out(), writeEnd.out(), &inheritable, 0)) {
        return result;
    }
    SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
    Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inheritable, OPEN_EXISTING, 0, nullptr));
    if (nul.get() == INVALID_HANDLE_VALUE) {
        return result;
    }

    // Only these two handles reach the child, even while another thread of
    // this process creates inheritable handles of its own.
    HANDLE inherited[] = {writeEnd.get(), nul.get()};
    SIZE_T attributeSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<char> attributeBuffer(attributeSize);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize)) {
        return result;
    }
    UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                              sizeof inherited, nullptr, nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nul.get();
    startup.StartupInfo.hStdOutput = writeEnd.get();
    startup.StartupInfo.hStdError = nul.get();
    startup.lpAttributeList = attributes;

    PROCESS_INFORMATION process{};
    const BOOL started =
        CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                       nullptr, nullptr, &startup.StartupInfo, &process);
    DeleteProcThreadAttributeList(attributes);
    writeEnd.reset();
    if (!started) {
        return result;
    }
    Handle processHandle(process.hProcess);
    Handle threadHandle(process.hThread);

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
