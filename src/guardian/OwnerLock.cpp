#include "src/guardian/OwnerLock.h"

#include <thread>

namespace kestrix {

std::unique_ptr<OwnerLock> OwnerLock::take(const std::filesystem::path& file,
                                           std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        std::intptr_t handle = -1;
        switch (tryTake(file, handle)) {
            case Attempt::Taken:
                return std::unique_ptr<OwnerLock>(new OwnerLock(handle));
            case Attempt::Failed:
                return nullptr;
            case Attempt::Held:
                break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return nullptr;
        }
        // A holder that has just ended lets go within moments: the kernel
        // may wake the guardian on the link before it releases the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace kestrix
