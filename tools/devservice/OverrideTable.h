#pragma once

// Scripted misbehaviour for tests: an endpoint (or download) path answers
// with a chosen code, a raw body, after a delay, or not at all.
//
// Overrides for one path queue up in the order they were added; the first
// one with uses left answers, so a test can script a sequence ("first a 500,
// then the real answer"). An override without a use limit stays until reset.
//
// Threads: any request thread.

#include <chrono>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kestrix::devservice {

struct Override {
    std::string path;
    std::optional<int> code;  // answer {"code", "message"} with this code
    std::string message;
    std::optional<int> httpStatus;
    std::optional<std::string> body;  // answer this text instead of JSON
    std::chrono::milliseconds delay{0};
    bool drop = false;  // close the connection without answering
    int times = 0;      // uses left; 0 means until reset

    // Only a delay: the real handler answers once it has passed.
    bool delaysOnly() const { return !code && !httpStatus && !body && !drop; }

    // Reads a control request; throws BadRequest.
    static Override fromJson(const std::string& bodyText);
};

class OverrideTable {
public:
    static constexpr std::chrono::milliseconds kMaxDelay{120'000};

    void add(Override entry);
    // The override that answers this request, with one use taken.
    std::optional<Override> take(const std::string& path);
    void clear();

private:
    std::mutex mutex_;
    std::deque<Override> entries_;
};

}  // namespace kestrix::devservice
