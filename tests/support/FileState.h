#pragma once

// A file as it stands, to show that nothing touched it: its bytes, its inode
// (a rewrite by rename makes a new one) and the time of its last change.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/TempHome.h"

namespace kestrix::test {

struct FileState {
    bool exists = false;
    std::string bytes;
    ino_t inode = 0;
    std::filesystem::file_time_type changed{};

    bool operator==(const FileState&) const = default;
};

inline FileState fileState(const std::filesystem::path& file) {
    FileState state;
    struct stat info {};
    std::error_code error;
    if (::stat(file.c_str(), &info) == 0) {
        state.exists = true;
        state.bytes = readFile(file);
        state.inode = info.st_ino;
        state.changed = std::filesystem::last_write_time(file, error);
    }
    return state;
}

}  // namespace kestrix::test
