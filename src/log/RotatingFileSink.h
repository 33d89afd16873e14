#pragma once

// The log file output: appends to "<name>.log" and, every 24 hours counted
// from the file's last change (or from start-up when there was no file),
// renames it to "<name>.log.YYYY-MM-DD" and starts a new one, keeping the
// newest `backCount` renamed files. Rotation is examined only for records it
// writes. Each file holds at most `maxBytes`: once the next record would not
// fit, one closing line says so and the records until the next rotation are
// left out (counted; this run's count is the first line of the next file),
// and a file that an earlier run filled takes nothing more. So a flood of
// lines never takes more than (backCount + 1) * maxBytes of disk.
// Thread-safe: one lock covers the rotation test and the write.

#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "src/settings/Clock.h"

namespace kestrix {

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Room kept for the closing line: a record is left out once it would
    // leave less than this much of `maxBytes`.
    static constexpr std::uintmax_t kClosingRoom = 512;

    RotatingFileSink(std::filesystem::path folder, std::string name, int backCount,
                     std::shared_ptr<const Clock> clock, std::uintmax_t maxBytes);
    ~RotatingFileSink() override;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    // `msg` is the record that found the period over.
    void rotate(Clock::time_point now, const spdlog::details::log_msg& msg);
    void removeOldest();
    void open();
    void write(const spdlog::memory_buf_t& line);
    // The record `msg` would be with `text` in place of its own.
    spdlog::memory_buf_t formatted(const spdlog::details::log_msg& msg, const std::string& text);

    std::filesystem::path folder_;
    std::string name_;
    std::filesystem::path file_;
    int backCount_;
    std::shared_ptr<const Clock> clock_;
    Clock::time_point rolloverAt_;
    std::FILE* out_ = nullptr;
    std::uintmax_t maxBytes_;
    std::uintmax_t size_ = 0;  // of the current file
    bool full_ = false;        // the closing line is written, or had no room
    std::uintmax_t leftOut_ = 0;
};

}  // namespace kestrix
