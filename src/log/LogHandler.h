#pragma once

// The process-wide logger: a file output (INFO and above, rotated every 24
// hours, 7 old files kept, each at most 10 MiB: RotatingFileSink) and the
// console (standard error, DEBUG and above).
// Thread-safe: every thread writes through it; each record is one whole line.

#include <cstdint>
#include <memory>
#include <string>

#include "src/settings/Clock.h"

namespace spdlog {
class logger;
}

namespace kestrix {

class LogHandler {
public:
    // The line layout: time with milliseconds, source file, line, level, text.
    static const std::string kDefaultFormat;
    // The most a log file holds; beyond it lines are left out until the next
    // rotation.
    static constexpr std::uintmax_t kMaxFileBytes = 10 * 1024 * 1024;

    // An empty `path` leaves the process without a logger. Otherwise the folder
    // "logs" is created under `path` and "<name>.log" is opened there.
    LogHandler(const std::string& name, const std::string& path, const std::string& when = "D",
               int back_count = 7, const std::string& fmt = kDefaultFormat,
               std::shared_ptr<const Clock> clock = Clock::wall(),
               std::uintmax_t max_bytes = kMaxFileBytes);

    std::shared_ptr<spdlog::logger> get_logger() const { return logger; }

    // Makes this handler's logger the process-wide `log`.
    void install() const;

private:
    std::shared_ptr<spdlog::logger> logger;
};

// The process-wide logger, or null before start-up created one.
std::shared_ptr<spdlog::logger> processLogger();

}  // namespace kestrix
