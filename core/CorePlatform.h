#pragma once

// The little the core needs from the operating system; one source file per OS.

#include <filesystem>

namespace kestrix::core {

class CorePlatform {
public:
    // The running executable's full path; empty when the OS will not say.
    static std::filesystem::path executablePath();
    // A peer that goes away mid-write must not end the process.
    static void ignoreBrokenPipes();
};

}  // namespace kestrix::core
