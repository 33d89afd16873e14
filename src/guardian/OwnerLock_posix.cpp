// Linux and macOS: flock, which belongs to the open file, not to the
// process, so a descriptor of ours that a child kept would keep the lock:
// the descriptor is close-on-exec.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/guardian/OwnerLock.h"
#include "src/log/Log.h"
#include "src/platform/Platform.h"

namespace kestrix {
namespace {

constexpr int kOwnerLockDescriptor = 512;

}  // namespace

OwnerLock::Attempt OwnerLock::tryTake(const std::filesystem::path& file, std::intptr_t& handle) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        LOG_ERROR("OwnerLock: cannot open " + platform::utf8Text(file) + ": " +
                  std::strerror(errno));
        return Attempt::Failed;
    }
    int locked;
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            return Attempt::Held;
        }
        LOG_ERROR("OwnerLock: cannot lock " + platform::utf8Text(file) + ": " +
                  std::strerror(error));
        return Attempt::Failed;
    }
    // An ending process lets its files go from the highest descriptor down
    // (Linux) and may yield the processor between two of them: held above
    // the others, the lock is free by the time the guardian hears of the
    // end, so it need not wait for the rest.
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, kOwnerLockDescriptor);
    if (high >= 0) {
        ::close(fd);
        handle = high;
    } else {
        handle = fd;
    }
    return Attempt::Taken;
}

OwnerLock::~OwnerLock() {
    ::close(static_cast<int>(handle_));
}

}  // namespace kestrix
