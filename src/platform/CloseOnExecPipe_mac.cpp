/*
 * Makes the pipe first and flags each end afterwards; if a flag cannot be set, both ends are
 * closed, so a false return leaves nothing open.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "src/platform/CloseOnExecPipe.h"

namespace kestrix::platform {

bool closeOnExecPipe(int ends[2]) {
    if (::pipe(ends) != 0) {
        return false;
    }
    for (const int end : {ends[0], ends[1]}) {
        if (::fcntl(end, F_SETFD, FD_CLOEXEC) != 0) {
            // Kept because close may overwrite errno, which the caller reads after a false return.
            const int failure = errno;
            ::close(ends[0]);
            ::close(ends[1]);
            errno = failure;
            return false;
        }
    }
    return true;
}

}  // namespace kestrix::platform
