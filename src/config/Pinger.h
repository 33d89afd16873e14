#pragma once

// The echo operation behind the node recommendation. `Config` holds one
// Pinger; unit tests give it a scripted one, everything else uses
// SystemPinger. Called on the UI thread, which it blocks until it returns.

#include <chrono>
#include <optional>
#include <vector>

#include "src/platform/PingFacility.h"

namespace kestrix {

using platform::PingMethod;
using platform::PingReply;
using platform::PingTarget;

class Pinger {
public:
    virtual ~Pinger() = default;
    // Every target in one concurrent operation: `timeout` in all, spread over
    // `tries` rounds that repeat the request only to targets still silent.
    // Returns the targets that answered, in the order of `targets`, each with
    // its reply time; returns as soon as every target has answered.
    virtual std::vector<PingReply> ping(const std::vector<PingTarget>& targets,
                                        std::chrono::milliseconds timeout, int tries) = 0;
};

// The OS's own facilities, best first (platform::pingMethods). A method whose
// facility cannot be opened gives way to the next; when none can be opened,
// nothing answered. Which method runs is logged once, and again only when it
// changes.
class SystemPinger final : public Pinger {
public:
    SystemPinger();
    // Only these methods, in this order (tests pin one method).
    explicit SystemPinger(std::vector<PingMethod> methods);

    std::vector<PingReply> ping(const std::vector<PingTarget>& targets,
                                std::chrono::milliseconds timeout, int tries) override;

    // The method of the last operation; nothing when none could be opened.
    std::optional<PingMethod> lastMethod() const { return lastMethod_; }

private:
    std::vector<PingMethod> methods_;
    std::optional<PingMethod> lastMethod_;
    bool logged_ = false;
};

}  // namespace kestrix
