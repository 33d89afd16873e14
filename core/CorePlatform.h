#pragma once

// The little the core needs from the operating system; one source file per OS.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrix::core {

class CorePlatform {
public:
    // The command-line arguments after the program name, as UTF-8 (Windows:
    // from the wide command line, which holds every folder name; argv there
    // is in the ANSI code page).
    static std::vector<std::string> arguments(int argc, char** argv);
    // The running executable's full path; empty when the OS will not say.
    static std::filesystem::path executablePath();
    // A peer that goes away mid-write must not end the process.
    static void ignoreBrokenPipes();
    // Ends this process when the client that started it ends, however it
    // ends. Where the client already arranges that (Linux: a parent-death
    // signal; Windows: a job object), this does nothing.
    static void endWithParent();
    // Raises this process's soft limit of open descriptors as far as the
    // hard limit (and the OS) allow; returns the limit now in force, or 0
    // where there is none (Windows: sockets are not counted against one).
    static std::uint64_t raiseDescriptorLimit();
    // The machine's physical memory in bytes; 0 when the OS will not say.
    static std::uint64_t physicalMemory();
};

}  // namespace kestrix::core
