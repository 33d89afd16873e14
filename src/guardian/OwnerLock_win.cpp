// Windows: LockFileEx on the first byte. The handle is not inheritable, and
// Windows lets the lock go when the process that holds it ends.

#include <windows.h>

#include "src/guardian/OwnerLock.h"
#include "src/log/Log.h"
#include "src/platform/Platform.h"

namespace kestrix {

OwnerLock::Attempt OwnerLock::tryTake(const std::filesystem::path& file, std::intptr_t& handle) {
    HANDLE opened = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        LOG_ERROR("OwnerLock: cannot open " + platform::utf8Text(file) + ": error " +
                  std::to_string(GetLastError()));
        return Attempt::Failed;
    }
    OVERLAPPED at{};
    if (!LockFileEx(opened, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD error = GetLastError();
        CloseHandle(opened);
        if (error == ERROR_LOCK_VIOLATION) {
            return Attempt::Held;
        }
        LOG_ERROR("OwnerLock: cannot lock " + platform::utf8Text(file) + ": error " +
                  std::to_string(error));
        return Attempt::Failed;
    }
    handle = reinterpret_cast<std::intptr_t>(opened);
    return Attempt::Taken;
}

OwnerLock::~OwnerLock() {
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace kestrix
