#pragma once

// Reads a whole file at start-up. On POSIX systems the descriptor is opened
// close-on-exec, so no program started meanwhile inherits it.

#include <filesystem>
#include <string>

namespace kestrix::core {

// Throws std::system_error naming what failed (the file is not named).
std::string readWholeFile(const std::filesystem::path& file);

}  // namespace kestrix::core
