#pragma once

// Every API and download request the service received, as it arrived: tests
// compare URLs and body text byte for byte. Control requests are not kept.
//
// Threads: any request thread.

#include <cstddef>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace kestrix::devservice {

struct LoggedRequest {
    std::string method;
    std::string path;   // as sent, before percent-decoding
    std::string query;  // the text after "?", empty when there is none
    std::string body;
    std::string host;  // the Host header
};

class RequestLog {
public:
    // Past this many entries the oldest go, so a long demo cannot use up
    // memory.
    static constexpr std::size_t kMaxEntries = 10'000;

    void add(LoggedRequest entry);
    // {"requests": [{"method", "path", "query", "body", "host"}, ...]}, oldest
    // first.
    nlohmann::ordered_json toJson() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::deque<LoggedRequest> entries_;
};

}  // namespace kestrix::devservice
