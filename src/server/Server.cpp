#include "src/server/Server.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "src/config/Config.h"
#include "src/detection/Detection.h"
#include "src/git/Git.h"
#include "src/log/Log.h"
#include "src/platform/Platform.h"
#include "src/proxy/ProxyClient.h"
#include "src/server/RelayLine.h"
#include "src/settings/Settings.h"

namespace kestrix {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The core's fatal lines read "kestrix: <reason>"; the reason is for the user.
const std::string kCoreLinePrefix = "kestrix: ";
// The end of the core's reason when something else listens on its port.
const std::string kPortInUse = " is in use by another program";

// What launchers, watchers and the UI thread share. Never destroyed: a
// watcher may still look at it while static objects are torn down at exit.
struct State {
    std::mutex mutex;
    std::condition_variable idle;
    int busy = 0;  // launchers and restarts under way
    // Moved on by every start, stop and failure: a launcher or watcher of an
    // older connection stands down.
    std::uint64_t generation = 0;
    // Moved on by every start and stop only: the connection that a failure
    // belongs to (Server::connection).
    std::uint64_t connection = 0;
    std::string host;
    int port = 0;
    std::shared_ptr<Process> watched;  // the ready core whose end is unexpected
    bool proxiesOn = false;            // switched on, or being switched on
    bool connected = false;            // switched on for a ready core
    std::optional<SteadyClock::time_point> lastRestart;
    Server::FailureHandler failed;
    Server::GitLeftHandler gitLeft;
    Server::RelayHandler relayReported;
    RelayReport relay;  // of `connection`
    // Held by the threads other than the UI thread around their proxy steps.
    std::mutex proxySteps;
};

State& state() {
    static State* shared = new State;
    return *shared;
}

std::string joined(const std::vector<std::string>& argv) {
    std::string text;
    for (std::size_t n = 0; n < argv.size(); ++n) {
        text += (n ? " " : "") + argv[n];
    }
    return text;
}

std::string reasonOf(const Process& core) {
    const std::string line = core.lastLine();
    if (line.size() > kCoreLinePrefix.size() && line.rfind(kCoreLinePrefix, 0) == 0) {
        return line.substr(kCoreLinePrefix.size());
    }
    const std::string how = core.endDescription();
    return "the proxy core ended" + (how.empty() ? "" : " (" + how + ")");
}

std::string notReadyReason(std::chrono::milliseconds waited) {
    const auto count = waited.count();
    return "the proxy core was not ready within " + (count % 1000 == 0
                                                         ? std::to_string(count / 1000) + " s"
                                                         : std::to_string(count) + " ms");
}

void finished() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    --s.busy;
    s.idle.notify_all();
}

// Ends the connection of `generation` unless a start, stop or failure has
// ended it already: empties the slot, switches off what was switched on and
// tells the handler. `startFailed`: the proxies were being switched on and
// did not take, so the connection never was.
void fail(std::uint64_t generation, const std::string& reason, bool startFailed = false) {
    State& s = state();
    bool wasConnected = false;
    std::uint64_t connection = 0;
    Server::FailureHandler handler;
    {
        std::lock_guard lock(s.mutex);
        if (generation != s.generation) {
            return;
        }
        ++s.generation;
        connection = s.connection;
        wasConnected = s.proxiesOn;
        s.proxiesOn = false;
        s.connected = false;
        s.watched.reset();
        s.lastRestart.reset();
        s.relay = RelayReport{};
        Server::proc.store(nullptr);
        handler = s.failed;
    }
    if (wasConnected) {
        std::lock_guard steps(s.proxySteps);
        Git::unsetProxy();
        ProxyClient::close();
    }
    LOG_ERROR("Server.work error=" + reason);
    if (handler) {
        handler(CoreFailure{wasConnected && !startFailed, reason, connection});
    }
}

void coreEnded(std::uint64_t generation, const Process& core);

// On the core's output reader: a line other than "ready".
void coreSaid(std::uint64_t generation, const std::string& line) {
    const auto said = readRelayLine(line);
    const bool networkChanged = isNetworkLine(line);
    if (!said && !networkChanged) {
        return;
    }
    State& s = state();
    RelayReport report;
    Server::RelayHandler handler;
    {
        std::lock_guard lock(s.mutex);
        if (generation != s.generation) {
            return;
        }
        if (said) {
            s.relay = {said->up ? RelayReport::Health::Up : RelayReport::Health::Down, said->reason,
                       s.connection};
        }
        report = s.relay;
        report.connection = s.connection;
        report.networkChanged = networkChanged;
        handler = s.relayReported;
    }
    if (handler) {
        handler(report);
    }
}

// The core that Settings names; the sweep ends copies of this file only.
std::filesystem::path corePath() {
    const auto& argv = Settings::VPN_TROJAN_CMD;
    return argv.empty() ? std::filesystem::path() : platform::pathFromUtf8(argv.front());
}

// Ends every copy of our core but `own`: strays of an earlier run, one of
// which may hold the port. True when there was one; returns once they are
// gone.
bool endStrays(ProcessId own) {
    const auto core = corePath();
    std::vector<ProcessId> strays = Detection::getAppPids(core);
    std::erase(strays, own);
    if (strays.empty()) {
        return false;
    }
    LOG_INFO("Server.work ends " + std::to_string(strays.size()) +
             " stray copies of the core, which may hold its port");
    Detection::kill(strays, core);
    return true;
}

// Starts a core for `generation`, waits until it is ready and points the
// proxies at it, unless they point there already (a restart). A core whose
// port is in use while stray copies of it run is started once more after
// they are ended: a stray of an earlier run would otherwise hold the port
// for good.
void launch(std::uint64_t generation, bool straysEnded = false) {
    State& s = state();
    const std::vector<std::string> argv = Settings::VPN_TROJAN_CMD;
    std::shared_ptr<Process> core;
    try {
        core = Process::start(
            argv, [generation](const Process& ended) { coreEnded(generation, ended); },
            [generation](const std::string& line) { coreSaid(generation, line); });
    } catch (const std::exception& e) {
        fail(generation, e.what());
        return;
    }
    {
        std::unique_lock lock(s.mutex);
        if (generation != s.generation) {
            lock.unlock();
            core->killAndWait();
            return;
        }
        Server::proc.store(core);
    }
    LOG_INFO("Server.work cmd=" + joined(argv) + " kestrix pid=" + std::to_string(core->pid()));

    const std::chrono::milliseconds limit = Server::ready_timeout.load();
    switch (core->waitReady(limit)) {
        case Process::Readiness::Ready:
            break;
        case Process::Readiness::Ended: {
            const std::string reason = reasonOf(*core);
            const bool portInUse = reason.size() > kPortInUse.size() &&
                                   reason.compare(reason.size() - kPortInUse.size(),
                                                  kPortInUse.size(), kPortInUse) == 0;
            if (portInUse && !straysEnded && endStrays(core->pid())) {
                launch(generation, true);
                return;
            }
            fail(generation, reason);
            return;
        }
        case Process::Readiness::TimedOut:
            core->killAndWait();
            fail(generation, notReadyReason(limit));
            return;
    }

    bool endedMeanwhile = false;
    bool switchOn = false;
    std::string host;
    int port = 0;
    {
        std::lock_guard lock(s.mutex);
        if (generation != s.generation) {
            return;
        }
        // A core that ended between its word and here found itself unwatched.
        endedMeanwhile = core->ended();
        if (!endedMeanwhile) {
            s.watched = core;
            switchOn = !s.proxiesOn;
            s.proxiesOn = true;
            host = s.host;
            port = s.port;
        }
    }
    if (endedMeanwhile) {
        fail(generation, reasonOf(*core));
        return;
    }
    LOG_INFO("Server.work ready kestrix pid=" + std::to_string(core->pid()));
    if (!switchOn) {
        return;
    }
    std::optional<std::string> proxyError;
    bool gitLeftAlone = false;
    {
        std::lock_guard steps(s.proxySteps);
        {
            // A failure since then has switched off already, or is waiting to.
            std::lock_guard lock(s.mutex);
            if (generation != s.generation) {
                return;
            }
        }
        try {
            ProxyClient::open(host, port);
        } catch (const std::exception& e) {
            proxyError = e.what();
        }
        if (!proxyError) {
            try {
                Git::setProxy(port);
                LOG_INFO("Server.work proxies point at " + host + ":" + std::to_string(port));
            } catch (const std::exception& e) {
                LOG_ERROR(std::string("Server.work git proxy error=") + e.what());
                gitLeftAlone = true;
            }
        }
    }
    if (proxyError) {
        // A system proxy that did not take is a failed start: the core goes
        // (its end is no longer unexpected) and the user's setting comes back.
        {
            std::lock_guard lock(s.mutex);
            if (s.watched == core) {
                s.watched.reset();
            }
        }
        core->killAndWait();
        fail(generation, "the system proxy could not be set: " + *proxyError, true);
        return;
    }
    Server::GitLeftHandler gitLeft;
    std::uint64_t connection = 0;
    {
        std::lock_guard lock(s.mutex);
        s.connected = generation == s.generation;
        if (s.connected && gitLeftAlone) {
            gitLeft = s.gitLeft;
            connection = s.connection;
        }
    }
    if (gitLeft) {
        gitLeft(connection);
    }
}

// On the ended core's watcher thread.
void coreEnded(std::uint64_t generation, const Process& core) {
    State& s = state();
    bool again = false;
    {
        std::lock_guard lock(s.mutex);
        if (generation != s.generation || s.watched.get() != &core) {
            return;  // ended by us, or before it was ready (its launcher tells)
        }
        s.watched.reset();
        const auto now = SteadyClock::now();
        again = s.lastRestart && now - *s.lastRestart < Server::restart_window;
        s.lastRestart = now;
        ++s.busy;
    }
    const std::string reason = reasonOf(core);
    LOG_ERROR("Server.watch kestrix pid=" + std::to_string(core.pid()) + " ended: " + reason);
    if (again) {
        fail(generation, reason);
    } else {
        launch(generation);
    }
    finished();
}

// Makes every launcher and watcher stand down, kills the core in the slot (so
// that no launcher is left waiting for it) and waits for them. The core that
// was in the slot, or null.
std::shared_ptr<Process> standDown() {
    State& s = state();
    std::shared_ptr<Process> core;
    {
        std::lock_guard lock(s.mutex);
        ++s.generation;
        ++s.connection;
        s.proxiesOn = false;
        s.connected = false;
        s.watched.reset();
        s.lastRestart.reset();
        s.relay = RelayReport{};
        core = Server::proc.load();
    }
    if (core) {
        core->endAndWait(Detection::kGrace);
    }
    std::unique_lock lock(s.mutex);
    s.idle.wait(lock, [&] { return s.busy == 0; });
    return core;
}

// The rest of a stop once everything stood down.
void switchOffAndSweep(const std::shared_ptr<Process>& core) {
    Server::stopProxy();
    if (!core) {
        return;
    }
    Server::proc.store(nullptr);
    const auto path = corePath();
    Detection::kill(Detection::getAppPids(path), path);
}

}  // namespace

void Server::start(const std::string& host, int port) {
    if (const auto core = standDown()) {
        switchOffAndSweep(core);
    }
    // A pair of geo data downloaded since the last start is taken now,
    // never by restarting a connected core (docs/geo-updates.md).
    Config::refreshGeoData();
    State& s = state();
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(s.mutex);
        s.host = host;
        s.port = port;
        generation = s.generation;
        ++s.busy;
    }
    try {
        std::thread([generation] {
            launch(generation);
            finished();
        }).detach();
    } catch (const std::system_error& e) {
        finished();
        fail(generation, std::string("cannot start the launcher thread: ") + e.what());
    }
}

void Server::stop() {
    switchOffAndSweep(standDown());
}

void Server::exit() {
    stop();
}

std::uint64_t Server::connection() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.connection;
}

void Server::stopProxy() {
    Git::unsetProxy();
    ProxyClient::close();
}

bool Server::isRun() {
    return proc.load() != nullptr;
}

bool Server::isConnected() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.connected;
}

void Server::onCoreFailed(FailureHandler handler) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.failed = std::move(handler);
}

void Server::onRelayReport(RelayHandler handler) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.relayReported = std::move(handler);
}

RelayReport Server::relayHealth() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    RelayReport report = s.relay;
    report.connection = s.connection;
    return report;
}

void Server::onGitLeft(GitLeftHandler handler) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.gitLeft = std::move(handler);
}

}  // namespace kestrix
