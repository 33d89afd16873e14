// kestrix: the proxy core. Started by the client as `kestrix -config PATH`;
// see README.md next to this file.

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "core/CoreConfig.h"
#include "core/CorePlatform.h"
#include "core/DeployLocation.h"
#include "core/NetworkWatch.h"
#include "core/ProxyServer.h"
#include "core/RelayClient.h"
#include "core/Router.h"
#include "core/TlsHello.h"
#include "src/platform/Platform.h"
#include "src/settings/DeploySettings.h"

namespace {

using namespace kestrix;

int failed(const std::string& message) {
    std::cerr << "kestrix: " << message << std::endl;
    return 1;
}

// Lines go to standard error, which the core shares with the client.
// KESTRIX_CORE_LOG picks the level (trace, debug, info, warn, error, off).
void setUpLog() {
    auto logger = spdlog::stderr_logger_st("kestrix");
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e kestrix %l: %v");
    const auto level = platform::getEnvironment("KESTRIX_CORE_LOG");
    logger->set_level(level ? spdlog::level::from_str(*level) : spdlog::level::info);
    spdlog::set_default_logger(logger);
}

int run(const std::string& configPath) {
    const auto base =
        core::DeployLocation::find(core::CorePlatform::executablePath(), platform::getEnvironment);
    const auto deploy = DeploySettings::load(base, platform::getEnvironment);
    const Aescrypt coreCipher(deploy.core_key);
    const auto config = core::CoreConfig::load(platform::pathFromUtf8(configPath), coreCipher);
    const auto router = core::Router::load(config.router);
    core::RelayClient relay(config);

    auto limits =
        core::Limits::shortenedTo(platform::getEnvironment("KESTRIX_CORE_IDLE_TIMEOUT_MS"));
    const std::uint64_t descriptors = core::CorePlatform::raiseDescriptorLimit();
    const std::uint64_t memory = core::CorePlatform::physicalMemory();
    limits.sessions = core::Limits::sessionsAllowed(descriptors, memory);

    asio::io_context io(1);
    core::ProxyServer server(io, router, relay, limits);
    try {
        server.listen(config.localAddr, config.localPort);
    } catch (const std::system_error& error) {
        if (error.code() == asio::error::address_in_use) {
            return failed("port " + std::to_string(config.localPort) +
                          " is in use by another program");
        }
        return failed("cannot listen on " + config.localAddr + ":" +
                      std::to_string(config.localPort) + ": " + error.code().message());
    }
    asio::signal_set stop(io, SIGINT, SIGTERM);
    stop.async_wait([&io](const std::error_code&, int) { io.stop(); });

    for (const auto& category : router.emptyCategories()) {
        spdlog::info("routing category {} has no entries in the geo data", category);
    }
    spdlog::info("serving SOCKS5 and HTTP proxy clients on {}:{}", config.localAddr, server.port());
    spdlog::info("at most {} sessions at once (descriptor limit {}, {} MiB of memory)",
                 limits.sessions, descriptors > 0 ? std::to_string(descriptors) : "none",
                 memory / (1024 * 1024));
    server.start();
    // The client waits for this line before it points the system's proxy
    // settings at the port. The relay's health follows on the same output
    // (RelayHealth), first from the handshake of the spare made ready here.
    std::cout << "ready\n" << std::flush;
    relay.probe(io.get_executor());
    auto watch = std::make_shared<core::NetworkWatch>(
        io.get_executor(),
        [&relay, &io](const std::string& what) {
            spdlog::info("the network changed ({})", what);
            relay.networkChanged(io.get_executor());
        },
        [&relay] { relay.networkChanging(); });
    watch->start();
    // Each connection's handlers close that connection when they throw; what
    // still gets here is logged, and the other connections go on.
    for (;;) {
        try {
            io.run();
            return 0;
        } catch (const std::exception& error) {
            spdlog::error("a handler failed: {}", error.what());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: the core's TLS is its own, whatever openssl.cnf says.
    core::tlshello::ignoreSystemConfiguration();
    const std::vector<std::string> args = core::CorePlatform::arguments(argc, argv);
    if (args.size() != 2 || args[0] != "-config" || args[1].empty()) {
        std::cerr << "usage: kestrix -config PATH" << std::endl;
        return 2;
    }
    core::CorePlatform::ignoreBrokenPipes();
    core::CorePlatform::endWithParent();
    setUpLog();
    try {
        return run(args[1]);
    } catch (const std::exception& error) {
        return failed(error.what());
    }
}
