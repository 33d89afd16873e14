#pragma once

// The log file output: appends to "<name>.log" and, every 24 hours counted
// from the file's last change (or from start-up when there was no file),
// renames it to "<name>.log.YYYY-MM-DD" and starts a new one, keeping the
// newest `backCount` renamed files. Rotation is examined only for records it
// writes. Thread-safe: one lock covers the rotation test and the write.

#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "src/settings/Clock.h"

namespace kestrix {

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingFileSink(std::filesystem::path folder, std::string name, int backCount,
                     std::shared_ptr<const Clock> clock);
    ~RotatingFileSink() override;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void rotate(Clock::time_point now);
    void removeOldest();
    void open();

    std::filesystem::path folder_;
    std::string name_;
    std::filesystem::path file_;
    int backCount_;
    std::shared_ptr<const Clock> clock_;
    Clock::time_point rolloverAt_;
    std::FILE* out_ = nullptr;
};

}  // namespace kestrix
