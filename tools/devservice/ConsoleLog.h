#pragma once

// One line per request on standard output: method, path, resulting code and
// the body with every "password", "key" and "uuid" value masked. A body that
// is not JSON is shown by its size only, since it cannot be masked reliably.
//
// Threads: any request thread; lines never interleave.

#include <mutex>
#include <string>

namespace kestrix::devservice {

class ConsoleLog {
public:
    static constexpr const char* kMask = "******";

    void request(const std::string& method, const std::string& path, const std::string& query,
                 const std::string& body, const std::string& outcome);
    void note(const std::string& text);

    // The body as it may be shown.
    static std::string maskedBody(const std::string& body);
    // "a=1&key=x" with the values of "key", "password" and "uuid" masked.
    static std::string maskedQuery(const std::string& query);

private:
    std::mutex mutex_;
};

}  // namespace kestrix::devservice
