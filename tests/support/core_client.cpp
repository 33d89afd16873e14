// A client in miniature for process tests: connects with the core given as
// its first argument (configuration path second), prints "core pid=<id>" once
// connected, and on SIGTERM, SIGINT or SIGHUP runs the exit path on its main
// thread, as the real client does, printing "exited" at the end. HOME names the home
// folder; git and the desktop's proxy setting are the real ones.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "src/platform/Platform.h"
#include "src/server/ExitSignals.h"
#include "src/server/Server.h"
#include "src/settings/Settings.h"

using namespace kestrix;

int main(int argc, char** argv) {
    if (argc != 3 || !std::getenv("HOME")) {
        std::cerr << "usage: HOME=<folder> core-client <core> <configuration>\n";
        return 2;
    }
    Settings::VPN_CONFIG_DIR = std::filesystem::path(std::getenv("HOME")) / ".Kestrix";
    platform::createPrivateDirectories(Settings::VPN_CONFIG_DIR);
    Settings::VPN_TROJAN_CMD = {argv[1], "-config", argv[2]};

    std::atomic<bool> exitRequested{false};
    watchExitSignals([&exitRequested] { exitRequested = true; });
    Server::stopProxy();
    Server::start("127.0.0.1", 10802);
    while (!Server::isConnected()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::cout << "core pid=" << Server::proc.load()->pid() << std::endl;
    // A sleeping wait rather than a blocking one: a thread sanitizer hands
    // signals over only at calls it watches, which a futex wait is not.
    while (!exitRequested) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Server::exit();
    std::cout << "exited" << std::endl;
    return 0;
}
