#pragma once

// Facilities of the operating system that the shared code needs. Each OS has
// its own source file; CMake compiles the one for the target.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrix::platform {

enum class OsKind { Windows, Mac, Linux };

// The OS this binary was built for.
OsKind currentOs();

// The 48-bit hardware address of one network interface, or nothing when none
// can be read.
std::optional<std::array<std::uint8_t, 6>> hardwareAddress();

// The current user's profile folder on Windows; empty elsewhere.
std::filesystem::path windowsProfileFolder();

// The user's default locale name on Windows ("zh-CN"); nothing elsewhere,
// where the locale comes from the environment.
std::optional<std::string> windowsUserLocale();

// The data folder of an installed copy, when this executable runs from one.
std::optional<std::filesystem::path> installedDataFolder();

// Creates `dir` and any missing parents; folders it creates are private to
// the user (0700 on Unix).
void createPrivateDirectories(const std::filesystem::path& dir);

// Marks a folder hidden where the file system has such an attribute
// (Windows: FILE_ATTRIBUTE_HIDDEN alone); nothing elsewhere.
void hideFolder(const std::filesystem::path& dir);

// Replaces `path` with `bytes` at once: a temporary file in the same folder,
// readable by the user only, renamed over the target. Throws on failure and
// leaves the old file as it was.
void writeFileAtomically(const std::filesystem::path& path, const std::string& bytes);

// Sets or clears a variable of the process environment.
void setEnvironment(const std::string& name, const std::string& value);
std::optional<std::string> getEnvironment(const std::string& name);

}  // namespace kestrix::platform
