#include <signal.h>

#include "core/CorePlatform.h"

namespace kestrix::core {

std::filesystem::path CorePlatform::executablePath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

void CorePlatform::ignoreBrokenPipes() {
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace kestrix::core
