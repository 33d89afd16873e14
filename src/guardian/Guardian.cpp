#include "src/guardian/Guardian.h"

#include <iostream>
#include <memory>
#include <stdexcept>

#include "src/git/Git.h"
#include "src/guardian/GuardianLink.h"
#include "src/guardian/OwnerLock.h"
#include "src/log/Log.h"
#include "src/platform/Platform.h"
#include "src/proxy/ProxyClient.h"
#include "src/proxy/ProxyFactory.h"
#include "src/settings/CommandLine.h"
#include "src/settings/Settings.h"

namespace kestrix {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The client's ownership of the proxies, from `guard` until the process
// ends. Never destroyed: it must not go while static objects are torn down
// after an exit that has not put the proxies back.
std::unique_ptr<OwnerLock>& heldOwnership() {
    static auto* held = new std::unique_ptr<OwnerLock>;
    return *held;
}

std::string millisecondsBetween(SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::to_string(
               std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count()) +
           " ms";
}

}  // namespace

std::filesystem::path Guardian::ownershipFile(const std::filesystem::path& hiddenFolder) {
    return hiddenFolder / "proxy-owner.lock";
}

std::optional<ProcessId> Guardian::guard(const std::filesystem::path& hiddenFolder,
                                         const std::optional<std::filesystem::path>& program) {
    auto ownership = OwnerLock::take(ownershipFile(hiddenFolder), ownership_patience);
    if (!ownership) {
        LOG_ERROR("Guardian: the proxies are another client's; this one runs without a guardian");
        return std::nullopt;
    }
    heldOwnership() = std::move(ownership);
    try {
        const std::filesystem::path guardian = program.value_or(ownProgram());
        if (guardian.empty()) {
            throw std::runtime_error("this program's own path is unknown");
        }
        const ProcessId pid = start(hiddenFolder, guardian);
        LOG_INFO("Guardian pid=" + std::to_string(pid) + " guards the proxies");
        return pid;
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Guardian: ") + e.what() +
                  "; what this run leaves set is put back at the next start");
        return std::nullopt;
    }
}

int Guardian::run(const std::vector<std::string>& given) {
    const std::vector<std::string> arguments = guardian_link::arguments(given);
    if (arguments.size() != CommandLine::kGuardianArguments ||
        arguments[0] != CommandLine::kGuardianOption || !guardian_link::adopt(arguments[1])) {
        return kNotAGuardian;
    }
    const std::filesystem::path hiddenFolder = platform::pathFromUtf8(arguments[2]);
    try {
        // The profile names the system proxy's setter; the paths are the
        // client's, handed over.
        Settings::setup_system_config();
        static const LogHandler handler(Settings::VPN_NAME + "-guardian",
                                        platform::utf8Text(hiddenFolder));
        handler.install();
    } catch (const std::exception& e) {
        // Without its log the guardian guards all the same.
        std::cerr << "Kestrix guardian: " << e.what() << std::endl;
    }
    Settings::VPN_CONFIG_DIR = hiddenFolder;
    LOG_INFO("Guardian: guarding the proxies recorded in " + platform::utf8Text(hiddenFolder));

    guardian_link::awaitEnd();
    const auto ended = SteadyClock::now();
    const auto ownership = OwnerLock::take(ownershipFile(hiddenFolder), successor_patience);
    if (!ownership) {
        LOG_INFO(
            "Guardian: the client has ended, and the proxies are another client's now: "
            "it puts back what is left");
        return 0;
    }
    const auto owned = SteadyClock::now();
    std::error_code ignored;
    const bool recorded = std::filesystem::exists(ProxyFactory::memoryFile(), ignored) ||
                          std::filesystem::exists(Git::memoryFile(), ignored);
    // What start-up's Server::stopProxy does, in its order; each part acts
    // on its record only, or on a setting of ours left without one.
    Git::unsetProxy();
    const auto gitDone = SteadyClock::now();
    ProxyClient::close();
    const auto done = SteadyClock::now();
    LOG_INFO(std::string("Guardian: the client has ended; ") +
             (recorded ? "the settings that its records name are the user's again"
                       : "it left no record to put back") +
             " (ownership " + millisecondsBetween(ended, owned) + ", git " +
             millisecondsBetween(owned, gitDone) + ", system proxy " +
             millisecondsBetween(gitDone, done) + ")");
    return 0;
}

}  // namespace kestrix
