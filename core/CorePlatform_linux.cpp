#include <signal.h>

#include "core/CorePlatform.h"

namespace kestrix::core {

std::vector<std::string> CorePlatform::arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

std::filesystem::path CorePlatform::executablePath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

void CorePlatform::ignoreBrokenPipes() {
    signal(SIGPIPE, SIG_IGN);
}

// The client forks the core with PR_SET_PDEATHSIG from a thread that lives as
// long as it does.
void CorePlatform::endWithParent() {}

}  // namespace kestrix::core
