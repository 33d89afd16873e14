/*
 * Creates both ends already flagged in one system call, leaving no moment when another thread's
 * exec could inherit them.
 */
#include <fcntl.h>
#include <unistd.h>

#include "src/platform/CloseOnExecPipe.h"

namespace kestrix::platform {

bool closeOnExecPipe(int ends[2]) {
    return ::pipe2(ends, O_CLOEXEC) == 0;
}

}  // namespace kestrix::platform
