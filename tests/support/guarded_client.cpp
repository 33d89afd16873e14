// A client in miniature for the guardian's tests: it does what the client
// does around the proxies and nothing else. At start-up it takes the
// ownership of the proxies and starts the guardian (the given program, the
// real client's executable), puts back what an earlier run left (as
// start-up's Server::stopProxy), then points the desktop's proxy and git's
// at 127.0.0.1:10802 as a connection does and prints "guardian pid=<id>"
// and "connected". On SIGTERM, SIGINT or SIGHUP it runs the exit path (after
// a pause of 300 ms with --slow-exit), prints "exited" and ends with 0.
// HOME names the home folder; git, GNOME's settings and KDE's tools are
// whatever the environment makes them.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "src/git/Git.h"
#include "src/guardian/Guardian.h"
#include "src/platform/Platform.h"
#include "src/proxy/ProxyClient.h"
#include "src/server/ExitSignals.h"
#include "src/server/Server.h"
#include "src/settings/Settings.h"

using namespace kestrix;

int main(int argc, char** argv) {
    const bool slowExit = argc == 3 && std::string(argv[2]) == "--slow-exit";
    if ((argc != 2 && !slowExit) || !std::getenv("HOME")) {
        std::cerr << "usage: HOME=<folder> guarded-client <guardian program> [--slow-exit]\n";
        return 2;
    }
    Settings::setup_system_config();
    Settings::VPN_CONFIG_DIR = Settings::VPN_HOME_DIR / ".Kestrix";
    platform::createPrivateDirectories(Settings::VPN_CONFIG_DIR);

    std::atomic<bool> exitRequested{false};
    watchExitSignals([&exitRequested] { exitRequested = true; });
    const auto guardian = Guardian::guard(Settings::VPN_CONFIG_DIR, std::filesystem::path(argv[1]));
    if (!guardian) {
        std::cerr << "no guardian\n";
        return 1;
    }
    Server::stopProxy();
    ProxyClient::open("127.0.0.1", 10802);
    Git::setProxy(10802);
    std::cout << "guardian pid=" << *guardian << "\nconnected" << std::endl;

    while (!exitRequested) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (slowExit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    Server::stopProxy();
    std::cout << "exited" << std::endl;
    return 0;
}
