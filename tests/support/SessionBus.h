#pragma once

// A D-Bus session bus of a test's own, and a peer on it that never answers.

#include <gio/gio.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/Processes.h"

namespace kestrix::test {

// Starts dbus-daemon listening at `socket`, its output in `logFile`, and
// returns once it takes connections: when it has printed its address, which
// it does after it listens (the socket's file exists a moment before). A
// std::runtime_error with its output when it does not start within 10 s.
//
// The bus has a configuration of its own (beside the socket) that activates
// no service: the services of the machine's and the user's service folders
// stay out of the test's world, so that a name that nobody owns is an error
// at once, as on a bare desktop, and never a wait for a program the machine
// happens to have. Whatever a test wants on the bus it starts itself.
std::unique_ptr<ChildProcess> startSessionBus(const std::filesystem::path& socket,
                                              const std::filesystem::path& logFile);

// Owns `name` on the bus at `address` and answers no call: each one is
// dropped as it arrives, as by a service that hangs. The caller waits out
// its own time-out. Throws std::runtime_error when the name cannot be owned.
class SilentBusName {
public:
    SilentBusName(const std::string& address, const std::string& name);
    ~SilentBusName();
    SilentBusName(const SilentBusName&) = delete;
    SilentBusName& operator=(const SilentBusName&) = delete;

    // The calls dropped so far.
    int dropped() const;

private:
    void close();

    GDBusConnection* connection_ = nullptr;
    // Shared with the filter, which runs on the connection's own thread and
    // may outlive this object by a moment.
    std::shared_ptr<std::atomic<int>> dropped_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace kestrix::test
