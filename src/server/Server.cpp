#include "src/server/Server.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "src/detection/Detection.h"
#include "src/git/Git.h"
#include "src/log/Log.h"
#include "src/proxy/ProxyClient.h"
#include "src/settings/Settings.h"

namespace kestrix {
namespace {

// Launchers started and not yet finished.
std::mutex launchMutex;
std::condition_variable launchDone;
int launchesUnderWay = 0;

std::mutex handlerMutex;
Server::StartFailedHandler startFailed;

void launcherFinished() {
    std::lock_guard lock(launchMutex);
    --launchesUnderWay;
    launchDone.notify_all();
}

std::string joined(const std::vector<std::string>& argv) {
    std::string text;
    for (std::size_t n = 0; n < argv.size(); ++n) {
        text += (n ? " " : "") + argv[n];
    }
    return text;
}

void reportStartFailure(const std::string& reason) {
    Git::unsetProxy();
    ProxyClient::close();
    LOG_ERROR("Server.work error=" + reason);
    Server::StartFailedHandler handler;
    {
        std::lock_guard lock(handlerMutex);
        handler = startFailed;
    }
    if (handler) {
        handler(reason);
    }
}

}  // namespace

void Server::waitForLauncher() {
    std::unique_lock lock(launchMutex);
    launchDone.wait(lock, [] { return launchesUnderWay == 0; });
}

void Server::start(const std::string& host, int port) {
    waitForLauncher();
    if (isRun()) {
        stop();
    }
    ProxyClient::open(host, port);
    Git::setProxy(port);
    {
        std::lock_guard lock(launchMutex);
        ++launchesUnderWay;
    }
    try {
        std::thread(work).detach();
    } catch (const std::system_error& e) {
        launcherFinished();
        reportStartFailure(std::string("cannot start the launcher thread: ") + e.what());
    }
}

void Server::work() {
    const std::vector<std::string> argv = Settings::VPN_TROJAN_CMD;
    try {
        auto core = Process::start(argv);
        proc.store(core);
        LOG_INFO("Server.work cmd=" + joined(argv) + " kestrix pid=" + std::to_string(core->pid()));
    } catch (const std::exception& e) {
        reportStartFailure(e.what());
    }
    launcherFinished();
}

void Server::stop() {
    waitForLauncher();
    stopProxy();
    std::shared_ptr<Process> core = proc.load();
    if (!core) {
        return;
    }
    core->killAndWait();
    proc.store(nullptr);
    Detection::kill(Detection::getAppPids());
}

void Server::exit() {
    stop();
}

void Server::stopProxy() {
    Git::unsetProxy();
    ProxyClient::close();
}

bool Server::isRun() {
    return proc.load() != nullptr;
}

void Server::onStartFailed(StartFailedHandler handler) {
    std::lock_guard lock(handlerMutex);
    startFailed = std::move(handler);
}

}  // namespace kestrix
