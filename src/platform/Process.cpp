// What every platform's child shares: its output cut into lines, readiness,
// its last word and its end.

#include "src/platform/Process.h"

#include "src/log/Log.h"

namespace kestrix {
namespace {

// A child that never ends its line costs no more than this.
constexpr std::size_t kLongestLine = 4096;

}  // namespace

void Process::received(Stream stream, const char* data, std::size_t size) {
    std::string& pending = pending_[stream];
    pending.append(data, size);
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;) {
        // A long line is cut on the way, so `end - start` may exceed the bound
        // only by what arrived in this piece.
        for (; end - start > kLongestLine; start += kLongestLine) {
            takeLine(stream, pending.substr(start, kLongestLine));
        }
        takeLine(stream, pending.substr(start, end - start));
        start = end + 1;
    }
    pending.erase(0, start);
    while (pending.size() >= kLongestLine) {
        takeLine(stream, pending.substr(0, kLongestLine));
        pending.erase(0, kLongestLine);
    }
}

void Process::closed(Stream stream) {
    takeLine(stream, std::move(pending_[stream]));
    pending_[stream].clear();
}

void Process::takeLine(Stream stream, std::string line) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line.empty()) {
        return;
    }
    LOG_INFO("core: " + line);
    if (stream == Output && line != "ready") {
        if (onLine_) {
            onLine_(line);
        }
        return;
    }
    std::lock_guard lock(mutex_);
    if (stream == Output) {
        ready_ = true;
        changed_.notify_all();
    } else {
        lastLine_ = std::move(line);
    }
}

void Process::finish(std::string description) {
    ExitHandler handler;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        endDescription_ = std::move(description);
        handler = std::move(onExit_);
        changed_.notify_all();
    }
    if (handler) {
        handler(*this);
    }
}

Process::Readiness Process::waitReady(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return ready_ || ended_; });
    return ready_ ? Readiness::Ready : ended_ ? Readiness::Ended : Readiness::TimedOut;
}

std::string Process::lastLine() const {
    std::lock_guard lock(mutex_);
    return lastLine_;
}

bool Process::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

std::string Process::endDescription() const {
    std::lock_guard lock(mutex_);
    return endDescription_;
}

}  // namespace kestrix
