#include <mach-o/dyld.h>
#include <signal.h>

#include <cstdint>
#include <vector>

#include "core/CorePlatform.h"

namespace kestrix::core {

std::filesystem::path CorePlatform::executablePath() {
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
        return {};
    }
    std::error_code error;
    auto path = std::filesystem::canonical(buffer.data(), error);
    return error ? std::filesystem::path(buffer.data()) : path;
}

void CorePlatform::ignoreBrokenPipes() {
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace kestrix::core
