#include "src/log/RotatingFileSink.h"

#include <algorithm>
#include <ctime>
#include <regex>
#include <system_error>
#include <vector>

#include "src/platform/Platform.h"

namespace kestrix {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kPeriod = 24h;

std::string localDate(Clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

}  // namespace

RotatingFileSink::RotatingFileSink(fs::path folder, std::string name, int backCount,
                                   std::shared_ptr<const Clock> clock, std::uintmax_t maxBytes)
    : folder_(std::move(folder)),
      name_(std::move(name)),
      file_(folder_ / (name_ + ".log")),
      backCount_(backCount),
      clock_(std::move(clock)),
      maxBytes_(maxBytes) {
    std::error_code error;
    const auto changed = fs::last_write_time(file_, error);
    const Clock::time_point start =
        error ? clock_->now()
              : std::chrono::time_point_cast<Clock::time_point::duration>(
                    std::chrono::file_clock::to_sys(changed));
    rolloverAt_ = start + kPeriod;
    open();
}

RotatingFileSink::~RotatingFileSink() {
    if (out_) {
        std::fclose(out_);
    }
}

void RotatingFileSink::open() {
    out_ = platform::openFile(file_, "ab", true);
    // A file of an earlier run today counts with what it holds already.
    std::error_code error;
    const auto held = fs::file_size(file_, error);
    size_ = error ? 0 : held;
    // A file an earlier run filled takes nothing more, not even a second
    // closing line.
    full_ = size_ + kClosingRoom > maxBytes_;
}

void RotatingFileSink::write(const spdlog::memory_buf_t& line) {
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
    size_ += line.size();
}

spdlog::memory_buf_t RotatingFileSink::formatted(const spdlog::details::log_msg& msg,
                                                 const std::string& text) {
    spdlog::details::log_msg copy(msg);
    copy.payload = text;
    copy.level = spdlog::level::warn;
    spdlog::memory_buf_t line;
    formatter_->format(copy, line);
    return line;
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    const auto now = clock_->now();
    if (now >= rolloverAt_) {
        rotate(now, msg);
    }
    if (!out_) {
        return;
    }
    if (full_) {
        ++leftOut_;
        return;
    }
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (size_ + line.size() + kClosingRoom <= maxBytes_) {
        write(line);
        return;
    }
    full_ = true;
    ++leftOut_;
    const auto closing =
        formatted(msg, "the log file has reached its limit of " + std::to_string(maxBytes_) +
                           " bytes: the lines until its next rotation are left out");
    if (size_ + closing.size() <= maxBytes_) {
        write(closing);
    }
}

void RotatingFileSink::flush_() {
    if (out_) {
        std::fflush(out_);
    }
}

void RotatingFileSink::rotate(Clock::time_point now, const spdlog::details::log_msg& msg) {
    if (out_) {
        std::fclose(out_);
        out_ = nullptr;
    }
    const fs::path target = folder_ / (name_ + ".log." + localDate(rolloverAt_ - kPeriod));
    std::error_code ignored;
    fs::remove(target, ignored);
    fs::rename(file_, target, ignored);
    removeOldest();
    open();
    rolloverAt_ = now + kPeriod;
    if (out_ && leftOut_ > 0) {
        const auto line =
            formatted(msg, "lines of this run left out of " + target.filename().string() +
                               " beyond its limit: " + std::to_string(leftOut_));
        if (line.size() <= maxBytes_) {
            write(line);
        }
    }
    leftOut_ = 0;
}

void RotatingFileSink::removeOldest() {
    // Every "<name>.log.<date>" counts, whatever follows the date (a copy
    // that something else renamed or compressed is one of ours too).
    const std::regex rotated(std::regex_replace(name_, std::regex(R"([.^$|()\[\]{}*+?\\])"),
                                                R"(\$&)") +
                             R"(\.log\.\d{4}-\d{2}-\d{2}.*)");
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder_, error)) {
        if (std::regex_match(entry.path().filename().string(), rotated)) {
            found.push_back(entry.path());
        }
    }
    if (static_cast<int>(found.size()) <= backCount_) {
        return;
    }
    // Names differ first in their year-month-day dates, so text order is oldest first.
    std::sort(found.begin(), found.end());
    // With 9 files found and 7 to keep, indexes 0 and 1 are removed.
    for (std::size_t i = 0; i + backCount_ < found.size(); ++i) {
        fs::remove(found[i], error);
    }
}

}  // namespace kestrix
