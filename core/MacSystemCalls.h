#pragma once

// The few calls of macOS's SystemConfiguration and IOKit that the network
// watch makes, behind a narrow layer of our own. On macOS they are the
// system's (MacSystemCalls_mac.cpp, which declares them itself and finds them
// at run time: the build has no Apple SDK, and the core links nothing but
// libSystem); a test gives a recorder in their place and drives it.
//
// Threads: the callbacks come on a thread of the system's (a dispatch
// queue), never the caller's.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrix::core::mac {

// IOKit's system power messages (iokit_common_msg of IOMessage.h).
constexpr std::uint32_t kCanSystemSleep = 0xE0000270;
constexpr std::uint32_t kSystemWillSleep = 0xE0000280;
constexpr std::uint32_t kSystemHasPoweredOn = 0xE0000300;

class SystemCalls {
public:
    virtual ~SystemCalls() = default;

    // The dynamic store calls `changed` whenever one of `keys`, or a key
    // matching one of the regular expressions `patterns`, changes. False
    // when it cannot be asked.
    virtual bool watchStore(const std::vector<std::string>& keys,
                            const std::vector<std::string>& patterns,
                            std::function<void()> changed) = 0;
    // The system's power messages go to `message`, each with the argument
    // that allowPower() takes. False when there is no registration.
    virtual bool watchPower(
        std::function<void(std::uint32_t message, std::intptr_t argument)> message) = 0;
    // The answer to kCanSystemSleep and kSystemWillSleep: the system waits
    // 30 s for it before it sleeps anyway.
    virtual void allowPower(std::intptr_t argument) = 0;

    // macOS's own, null when a framework lacks one of them; defined on
    // macOS only (MacSystemCalls_mac.cpp).
    static std::unique_ptr<SystemCalls> real();
};

}  // namespace kestrix::core::mac
