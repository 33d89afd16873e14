#include <windows.h>

#include <vector>

#include "core/CorePlatform.h"

namespace kestrix::core {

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

}  // namespace kestrix::core
