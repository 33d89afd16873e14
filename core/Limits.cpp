#include "core/Limits.h"

#include <algorithm>
#include <charconv>

namespace kestrix::core {

Limits Limits::shortenedTo(const std::optional<std::string>& shorter) {
    Limits limits;
    if (!shorter) {
        return limits;
    }
    long long ms = 0;
    const auto [end, error] =
        std::from_chars(shorter->data(), shorter->data() + shorter->size(), ms);
    if (error != std::errc() || end != shorter->data() + shorter->size() || ms <= 0) {
        return limits;
    }
    const std::chrono::milliseconds limit{ms};
    limits.setup = std::min(limits.setup, limit);
    limits.idle = std::min(limits.idle, limit);
    return limits;
}

std::size_t Limits::sessionsAllowed(std::uint64_t descriptors, std::uint64_t memoryBytes) {
    std::uint64_t allowed = UINT64_MAX;
    if (descriptors > 0) {
        allowed = descriptors > kReservedDescriptors
                      ? (descriptors - kReservedDescriptors) / kDescriptorsPerSession
                      : 0;
    }
    if (memoryBytes > 0) {
        allowed = std::min(allowed, memoryBytes / kMemoryShare / kBusySessionBytes);
    }
    if (allowed == UINT64_MAX) {
        allowed = kSessionsByDefault;
    }
    return static_cast<std::size_t>(std::max<std::uint64_t>(allowed, kFewestSessions));
}

}  // namespace kestrix::core
