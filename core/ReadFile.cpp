#include "core/ReadFile.h"

#include <system_error>

#ifdef _WIN32
#include <fstream>
#include <sstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace kestrix::core {

#ifdef _WIN32

// Handles that the C++ library opens are not inherited by child processes.
std::string readWholeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
    }
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        throw std::system_error(std::make_error_code(std::errc::io_error));
    }
    return text.str();
}

#else

std::string readWholeFile(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category());
    }
    std::string text;
    // Its size as the file has it now, so the text is not copied as it grows
    // (a file that changes meanwhile is still read whole).
    struct stat status {};
    if (::fstat(fd, &status) == 0 && status.st_size > 0) {
        text.reserve(static_cast<std::size_t>(status.st_size));
    }
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category());
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

#endif

}  // namespace kestrix::core
