#pragma once

// A TLS server that never answers: it listens on 127.0.0.1, keeps the first
// record of the first connection it gets (a client's ClientHello) and
// closes every connection. Its thread ends with the object.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kestrix::test {

class HelloRecorder {
public:
    HelloRecorder();
    ~HelloRecorder();
    HelloRecorder(const HelloRecorder&) = delete;
    HelloRecorder& operator=(const HelloRecorder&) = delete;

    int port() const { return port_; }
    // The first record of the first connection, as sent (header included);
    // throws when none has come within `limit`, or the connection ended
    // before its first record was whole.
    std::string firstRecord(std::chrono::seconds limit = std::chrono::seconds(20));

private:
    void serve();

    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable recorded_;
    std::optional<std::string> record_;
    std::thread thread_;
};

}  // namespace kestrix::test
