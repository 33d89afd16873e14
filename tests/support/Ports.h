#pragma once

// Loopback ports for tests and benchmarks.

namespace kestrix::test {

// A port on 127.0.0.1 that was free a moment ago.
int freePort();

// Whether something accepts TCP connections on 127.0.0.1:port.
bool accepts(int port);

}  // namespace kestrix::test
