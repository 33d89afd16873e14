#pragma once

// Starting and stopping the proxy core, with the system proxy and git's proxy
// switched on and off around its life. Static, process-wide: at most one core
// is under control at a time.
//
// A connection is on only while its core is. `start` hands the launch to a
// short-lived launcher thread and returns at once; the launcher points the
// proxies at the port only once the core says it is ready there. A core that
// ends before that, or is not ready in time, or whose system proxy cannot be
// set (the user's own setting then comes back), is a failed start; one that
// finds its port in use while stray copies of the core run (an earlier run's)
// is started once more after they are ended. Once
// connected, the core's end is watched: an unexpected end restarts it once,
// and a second end within `restart_window` switches the proxies off. Either
// way the failure handler is told, with the core's own reason. While it
// runs, the core reports how its relay answers (src/server/RelayLine.h):
// the latest report is the connection's relay health, and the relay handler
// is told of each.
//
// Threads: `start`, `stop`, `exit`, `stopProxy` and `isRun` are called on the
// UI thread. Launchers, and the restarts after an unexpected end, run on
// threads of their own. `start` and `stop` wait for those (a `stop` kills the
// core first, so none of them is waiting for a core to get ready), so the
// proxy steps of the UI thread and of the others never overlap. The process
// slot is read and written atomically.

#include <atomic>
#include <chrono>
#include <cstdint>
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

// How a connection failed, for the user.
struct CoreFailure {
    // False: the connection never came up: the core never got ready, or the
    // system proxy did not take (and is the user's own again). True: a
    // connected core ended and could not be kept running; the proxies are
    // off again.
    bool wasConnected = false;
    // The core's own last word ("port 10802 is in use by another program"),
    // or what the client saw ("the proxy core did not get ready in 10 s").
    std::string reason;
    // The connection it ends (Server::connection): news of an older one,
    // which a start or stop has replaced since, is stale.
    std::uint64_t connection = 0;
};

// What the core of a connection last said about its relay.
struct RelayReport {
    enum class Health { Unknown, Up, Down };
    Health health = Health::Unknown;  // Unknown: nothing said yet
    // Why it is down ("unreachable", "tls-timeout", ...); empty otherwise.
    std::string reason;
    // The connection it belongs to (Server::connection).
    std::uint64_t connection = 0;
    // The core's "network changed": health and reason are the last known,
    // and the core's fresh word on its relay follows.
    bool networkChanged = false;
};

class Server {
public:
    Server() = delete;

    // Stops a running core first and launches the core
    // (Settings::VPN_TROJAN_CMD) on the launcher thread, which points the
    // system proxy and git at host:port once the core is ready.
    static void start(const std::string& host, int port);

    // Ends the core in the slot, if any (SIGTERM, SIGKILL after
    // Detection::kGrace), and waits for the launcher; then switches git's
    // proxy and the system proxy off; if the slot held a core, empties it
    // and ends every other copy of the core's file that runs as this user.
    static void stop();

    // The same as stop; called when the user exits. Ending the application
    // is the caller's part.
    static void exit();

    // Switches git's proxy and the system proxy off and leaves the slot alone.
    static void stopProxy();

    // True while the slot holds a core: from its launch until a `stop` or a
    // failure empties it.
    static bool isRun();

    // The number of the latest connection, moved on by every start and stop.
    static std::uint64_t connection();

    // True once the proxies point at a ready core, until a stop or failure.
    // A restart in progress after an unexpected end counts as connected.
    static bool isConnected();

    // Told when a connection fails (see CoreFailure), after the slot has been
    // emptied and anything switched on has been switched off again. Called on
    // a launcher or watcher thread: a handler that touches the UI must hand
    // over to the UI thread itself. An end that `stop` or `start` caused is
    // not a failure.
    using FailureHandler = std::function<void(const CoreFailure& failure)>;
    static void onCoreFailed(FailureHandler handler);

    // Told when a connection came up with git's proxy left as the user had
    // it, because the record of the user's value could not be saved (see
    // Git::setProxy); given the connection (Server::connection). Called on a
    // launcher or watcher thread, like the failure handler.
    using GitLeftHandler = std::function<void(std::uint64_t connection)>;
    static void onGitLeft(GitLeftHandler handler);

    // Told of every report of the relay's health by the core of the current
    // connection (a restarted core's too), in order, on the thread that
    // reads the core's output: a handler that touches the UI must hand over
    // to the UI thread itself, and compare the report's connection with
    // Server::connection() there.
    using RelayHandler = std::function<void(const RelayReport& report)>;
    static void onRelayReport(RelayHandler handler);

    // The latest report of the current connection; Unknown from every start
    // and stop until its core reports.
    static RelayReport relayHealth();

    // How long a core may take to say it is ready before it is killed.
    static inline std::atomic<std::chrono::milliseconds> ready_timeout{std::chrono::seconds(10)};
    // A connected core that ends again this soon after its restart is not
    // restarted again.
    static constexpr std::chrono::seconds restart_window{10};

    // The process slot.
    static inline ProcessSlot proc;
};

}  // namespace kestrix
