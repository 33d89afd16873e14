#pragma once

// Who owns the user's proxies: the holder of an exclusive lock on one file
// of the hidden folder. A client holds it from start-up to its end; the
// operating system lets it go when the holder ends, however it ends. A
// guardian takes it only to put back what its ended client left behind, so
// a guardian and a client never both change the proxies, and a guardian
// never changes them while a client owns them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace kestrix {

class OwnerLock {
public:
    // Takes the lock on `file` (created, readable by the user only, when
    // missing), trying again until `patience` has passed. Null when another
    // process held it all that time, or when the file cannot be opened
    // (logged). The lock is never inherited by a child program.
    static std::unique_ptr<OwnerLock> take(const std::filesystem::path& file,
                                           std::chrono::milliseconds patience);

    // Lets the lock go.
    ~OwnerLock();
    OwnerLock(const OwnerLock&) = delete;
    OwnerLock& operator=(const OwnerLock&) = delete;

private:
    enum class Attempt { Taken, Held, Failed };

    explicit OwnerLock(std::intptr_t handle) : handle_(handle) {}

    // Per platform: one attempt that does not wait; `handle` is the open,
    // locked file when Taken.
    static Attempt tryTake(const std::filesystem::path& file, std::intptr_t& handle);

    std::intptr_t handle_;  // a descriptor on Unix, a HANDLE on Windows
};

}  // namespace kestrix
