// Facilities shared by Linux and macOS.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>

#include "src/platform/Platform.h"

namespace kestrix::platform {
namespace fs = std::filesystem;

namespace {

// Works from the top down: the recursion makes the parent before the folder itself and stops at
// the first ancestor that is already a directory. is_directory follows links, so a link to a
// folder counts as present here and is left for the caller to judge.
void createMissingFolders(const fs::path& dir) {
    if (dir.empty() || fs::is_directory(dir)) {
        return;
    }
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        createMissingFolders(dir.parent_path());
    }
    // EEXIST is no failure: another process may have made the folder meanwhile, and for "a/b/" the
    // recursion has already made "a/b" when this call names it again.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(), "cannot create " + dir.string());
    }
}

}  // namespace

void createPrivateDirectories(const fs::path& dir) {
    if (dir.empty()) {
        return;
    }
    createMissingFolders(dir);
    // lstat of the name itself: "dir/" would follow a link.
    const fs::path folder = dir.has_filename() ? dir : dir.parent_path();
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot examine " + dir.string());
    }
    const std::string name = "the folder " + folder.string();
    // lstat reports a link as a link and not as its target, so a link would also fail the
    // directory test below; testing it first gives the more exact message.
    if (S_ISLNK(info.st_mode)) {
        throw UnsafeFolderError(name + " is a symbolic link; remove it so that a private folder " +
                                "can take its place");
    }
    if (!S_ISDIR(info.st_mode)) {
        throw UnsafeFolderError(name + " is not a folder; remove it so that a private folder " +
                                "can take its place");
    }
    // The effective user is compared, since that is the owner new files get.
    if (info.st_uid != ::geteuid()) {
        throw UnsafeFolderError(name + " belongs to another user (uid " +
                                std::to_string(info.st_uid) + "); remove it or give it back");
    }
}

// Does nothing on these systems, so shared code can call it without asking which platform it runs
// on.
void hideFolder(const fs::path&) {}

void writeFileAtomically(const fs::path& path, const std::string& bytes) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // The temporary file lies in the target's own folder because rename is atomic only within one
    // file system. mkostemp writes the final name over the X's, hence a string that can be
    // changed.
    std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    }
    // Takes the error by value, because close and unlink may change errno before the exception is
    // built. It closes `fd`, so it serves only while the descriptor is open.
    auto fail = [&](int error) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw std::system_error(error, std::generic_category(), "cannot write " + path.string());
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than asked; `done` advances by what was taken and the rest
        // is offered again.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (::fsync(fd) != 0) {
        fail(errno);
    }
    if (::close(fd) != 0) {
        ::unlink(temp.c_str());
        throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    }
    // The name switches from the old file to the new one in a single step. The result keeps the
    // 0600 of the temporary file, whatever mode the replaced file had.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        throw std::system_error(error, std::generic_category(), "cannot replace " + path.string());
    }
}

void removeReplacedPrograms(const std::optional<std::filesystem::path>&) {}

std::FILE* openFile(const fs::path& path, const char* mode, bool userOnly) {
    // Opened as a descriptor first, so that close-on-exec is set at once: a
    // child started meanwhile by another thread must not inherit the file.
    const std::string_view how(mode);
    const bool update = how.find('+') != std::string_view::npos;
    // The value for "w" and "a"; "r" replaces it below. "w+" thus becomes O_RDWR | O_CREAT |
    // O_TRUNC.
    int flags = update ? O_RDWR : O_WRONLY;
    switch (how.empty() ? '\0' : how.front()) {
        case 'r':
            flags = update ? O_RDWR : O_RDONLY;
            break;
        case 'w':
            flags |= O_CREAT | O_TRUNC;
            break;
        case 'a':
            flags |= O_CREAT | O_APPEND;
            break;
        default:
            errno = EINVAL;
            return nullptr;
    }
    // The permissions count only when the file is created, and the umask narrows them; an existing
    // file keeps its own.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, userOnly ? 0600 : 0666);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, mode);
    if (!file) {
        // close may overwrite the errno of fdopen, which the caller is to see.
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
}

void setEnvironment(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

void unsetEnvironment(const std::string& name) {
    ::unsetenv(name.c_str());
}

std::optional<std::string> getEnvironment(const std::string& name) {
    if (const char* value = std::getenv(name.c_str())) {
        return std::string(value);
    }
    return std::nullopt;
}

fs::path windowsProfileFolder() { return {}; }

std::optional<std::string> windowsUserLocale() { return std::nullopt; }

}  // namespace kestrix::platform
