// kestrix-devservice: the local stand-in of the Kestrix service for local
// runs, demos and tests. See README.md next to this file.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "src/crypt/Aescrypt.h"
#include "src/platform/Platform.h"
#include "src/settings/DeploySettings.h"
#include "tools/devservice/DevServer.h"
#include "tools/devservice/Options.h"
#include "tools/devservice/Relay.h"

namespace {

using kestrix::devservice::DevServer;
using kestrix::devservice::Options;
using kestrix::devservice::Relay;

nlohmann::json readNodes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read the node list " + file.string());
    }
    std::stringstream text;
    text << in.rdbuf();
    auto nodes = nlohmann::json::parse(text.str(), nullptr, false);
    if (!nodes.is_array()) {
        throw std::runtime_error("the node list " + file.string() + " is not a JSON array");
    }
    return nodes;
}

// Written under a temporary name and renamed, so that a reader polling for
// the file never sees it half written.
void writePortFile(const std::filesystem::path& file, int port) {
    const auto temporary = file.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << port << "\n";
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + temporary);
        }
    }
    std::filesystem::rename(temporary, file);
}

int serve(const Options& options) {
    const auto deploy =
        kestrix::DeploySettings::load(options.deploy, kestrix::platform::getEnvironment);
    // The common key also serves the phone's side: reading scanned QR payloads.
    kestrix::Aescrypt::setCommonKey(deploy.common_key);
    const std::string keyText = kestrix::Aescrypt().aesencrypt(deploy.access_key);
    if (!std::filesystem::is_directory(options.downloads)) {
        throw std::runtime_error("the download folder " + options.downloads.string() +
                                 " does not exist");
    }

    // Signals are taken by one thread with sigwait; every other thread,
    // the server's workers included, inherits the blocked mask. A peer that
    // goes away mid-answer must not end the process.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    auto server =
        std::make_shared<DevServer>(options.cert, options.key, keyText, readNodes(options.nodes),
                                    options.downloads, options.trojanDb);
    const int port = server->bind(options.port);
    // The relay's port file comes first: a reader that sees the service's
    // port file finds the relay's in place.
    std::unique_ptr<Relay> relay;
    if (options.relayPort >= 0) {
        relay = std::make_unique<Relay>(options.cert, options.key, server->store(),
                                        server->console(), options.relayOrigin);
        const int relayPort = relay->bind(options.relayPort);
        relay->start();
        if (!options.relayPortFile.empty()) {
            writePortFile(options.relayPortFile, relayPort);
        }
        std::cout << "kestrix-devservice relay listening on 127.0.0.1:" << relayPort << " (TLS)"
                  << std::endl;
    }
    if (!options.portFile.empty()) {
        writePortFile(options.portFile, port);
    }
    std::cout << "kestrix-devservice listening on https://127.0.0.1:" << port << std::endl;

    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread([server, finished, stopSignals] {
        int received = 0;
        sigwait(&stopSignals, &received);
        // run() may not have started listening yet, and the library ignores
        // a stop before that: repeat until it has ended.
        while (!*finished) {
            server->stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }).detach();

    const bool served = server->run();
    *finished = true;
    if (relay) {
        relay->stop();
    }
    std::cout << "kestrix-devservice stopped" << std::endl;
    return served ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = Options::parse(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const kestrix::devservice::UsageError& error) {
        std::cerr << "kestrix-devservice: " << error.what() << "\n" << Options::usage();
        return 2;
    }
    if (options.help) {
        std::cout << Options::usage();
        return 0;
    }
    try {
        return serve(options);
    } catch (const std::exception& error) {
        std::cerr << "kestrix-devservice: " << error.what() << std::endl;
        return 1;
    }
}
