#pragma once

// Starting and stopping the proxy core, with the system proxy and git's proxy
// switched on and off around its life. Static, process-wide: at most one core
// is under control at a time.
//
// Threads: `start`, `stop`, `exit`, `stopProxy` and `isRun` are called on the
// UI thread. `start` hands the launch to a short-lived launcher thread
// (`work`) and returns at once. The process slot is shared between the two
// and read and written atomically. `start` and `stop` first wait for a
// launcher that has not finished, so a `stop` never misses a core that is
// still being started, and the proxy steps of the two threads never overlap.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "src/platform/Process.h"

namespace kestrix {

// One shared reference to a process, read and written whole. A short lock
// rather than std::atomic<std::shared_ptr>, which not every standard library
// the client builds with provides.
class ProcessSlot {
public:
    std::shared_ptr<Process> load() const {
        std::lock_guard lock(mutex_);
        return process_;
    }
    void store(std::shared_ptr<Process> process) {
        std::lock_guard lock(mutex_);
        process_ = std::move(process);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Process> process_;
};

class Server {
public:
    Server() = delete;

    // Stops a running core first, points the system proxy and git at
    // host:port and launches the core (Settings::VPN_TROJAN_CMD) on the
    // launcher thread.
    static void start(const std::string& host, int port);

    // Switches git's proxy and the system proxy off; if the slot holds a core,
    // kills it, waits for its end, empties the slot and kills every other
    // process named "kestrix" or "kestrix.exe".
    static void stop();

    // The same as stop; called when the user exits. Ending the application
    // is the caller's part.
    static void exit();

    // Switches git's proxy and the system proxy off and leaves the slot alone.
    static void stopProxy();

    // True while the slot holds a core, alive or not.
    static bool isRun();

    // The body of the launcher thread.
    static void work();

    // Told when a core cannot be started, with the reason, after the proxies
    // have been switched off again. Called on the launcher thread: a handler
    // that touches the UI must hand over to the UI thread itself.
    using StartFailedHandler = std::function<void(const std::string& reason)>;
    static void onStartFailed(StartFailedHandler handler);

    // The process slot.
    static inline ProcessSlot proc;

private:
    static void waitForLauncher();
};

}  // namespace kestrix
