/*
 * Lowers the default limits to a millisecond count given as text; text that is absent, not wholly
 * a number, out of range or not positive leaves both defaults.
 */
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
    const auto [end, error] = std::from_chars(shorter->data(), shorter->data() + shorter->size(), ms);
    if (error != std::errc() || end != shorter->data() + shorter->size() || ms <= 0) {
        return limits;
    }
    const std::chrono::milliseconds limit{ms};
    // With 60000, setup stays at 30000 and idle drops to 60000.
    limits.setup = std::min(limits.setup, limit);
    limits.idle = std::min(limits.idle, limit);
    return limits;
}

}  // namespace kestrix::core
