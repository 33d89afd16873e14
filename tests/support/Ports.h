#pragma once

// Loopback ports for tests and benchmarks.

namespace kestrix::test {

// A port on 127.0.0.1 that was free a moment ago.
int freePort();

// Whether something accepts TCP connections on 127.0.0.1:port.
bool accepts(int port);

// Listens on 127.0.0.1:port until it goes and never reads or writes: the
// kernel completes each TCP handshake, and a TLS client then waits for an
// answer that never comes. Throws when the port cannot be had.
class SilentListener {
public:
    explicit SilentListener(int port);
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

private:
    int fd_;
};

}  // namespace kestrix::test
