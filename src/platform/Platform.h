#pragma once

// Facilities of the operating system that the shared code needs. Each OS has
// its own source file; CMake compiles the one for the target.

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

// Deletes what an update left behind: the installer cannot overwrite a
// running program on Windows, so it renames it aside to "<name>.old" (or
// "<name>.<n>.old") beside the new one. Only the installer's own asides of
// an installed copy (deploy.json beside `program`) are deleted: those of
// `program` itself, and of the core in its "win" folder. A file still in use
// stays for the next start. `program`: this executable unless given.
// Nothing elsewhere.
void removeReplacedPrograms(const std::optional<std::filesystem::path>& program = std::nullopt);

// Raised for a folder of ours that someone else could control: on Unix one
// that is a symbolic link or belongs to another user. The message names the
// folder and says what is wrong with it, fit to show the user as it is.
class UnsafeFolderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Creates `dir` and any missing parents; folders it creates are private to
// the user (0700 on Unix). On Unix, a `dir` that exists already must be a
// real folder of this user: a symbolic link, or a folder of another user,
// throws UnsafeFolderError (its parents are not examined).
void createPrivateDirectories(const std::filesystem::path& dir);

// Marks a folder hidden where the file system has such an attribute
// (Windows: FILE_ATTRIBUTE_HIDDEN alone); nothing elsewhere.
void hideFolder(const std::filesystem::path& dir);

// Replaces `path` with `bytes` at once: a temporary file in the same folder,
// readable by the user only, renamed over the target. Throws on failure and
// leaves the old file as it was.
void writeFileAtomically(const std::filesystem::path& path, const std::string& bytes);

// The path that UTF-8 text names. Paths are handed around as UTF-8 text
// (path::u8string), never in the narrow code page of the system, which on
// Windows cannot hold every folder name.
inline std::filesystem::path pathFromUtf8(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The UTF-8 text of a path: the inverse of pathFromUtf8.
inline std::string utf8Text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// fopen for any path on every platform (the wide form on Windows). The file
// is never inherited by a child program. With `userOnly`, a file it creates
// is readable by the user only (0600 on Unix).
std::FILE* openFile(const std::filesystem::path& path, const char* mode, bool userOnly = false);

// Sets, clears and reads a variable of the process environment. Names and
// values are UTF-8 on every platform.
void setEnvironment(const std::string& name, const std::string& value);
void unsetEnvironment(const std::string& name);
std::optional<std::string> getEnvironment(const std::string& name);

}  // namespace kestrix::platform
