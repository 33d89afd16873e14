#pragma once

// A D-Bus session bus of a test's own.

#include <filesystem>
#include <memory>

#include "tests/support/Processes.h"

namespace kestrix::test {

// Starts dbus-daemon listening at `socket`, its output in `logFile`, and
// returns once it takes connections: when it has printed its address, which
// it does after it listens (the socket's file exists a moment before). A
// std::runtime_error with its output when it does not start within 10 s.
std::unique_ptr<ChildProcess> startSessionBus(const std::filesystem::path& socket,
                                              const std::filesystem::path& logFile);

}  // namespace kestrix::test
