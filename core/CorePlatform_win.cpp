#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <vector>

#include "core/CorePlatform.h"
#include "src/platform/WinText.h"

namespace kestrix::core {

std::vector<std::string> CorePlatform::arguments(int, char**) {
    std::vector<std::string> args;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) {
        return args;
    }
    for (int n = 1; n < count; ++n) {
        args.push_back(win::narrow(wide[n]));
    }
    LocalFree(wide);
    return args;
}

std::filesystem::path CorePlatform::executablePath() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return {};
        }
        if (length < buffer.size()) {
            return std::filesystem::path(std::wstring(buffer.data(), length));
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Windows sockets report a broken connection as an error; no signal to ignore.
void CorePlatform::ignoreBrokenPipes() {}

// The client puts the core in a job object that is killed when it ends.
void CorePlatform::endWithParent() {}

std::uint64_t CorePlatform::raiseDescriptorLimit() {
    return 0;
}

std::uint64_t CorePlatform::physicalMemory() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

}  // namespace kestrix::core
