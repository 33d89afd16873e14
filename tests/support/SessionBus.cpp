/*
 * Runs a dbus-daemon as a child process and polls its log until the address it was given shows up
 * there, then hands the process to the caller.
 */
#include "tests/support/SessionBus.h"

#include <stdexcept>
#include <string>

#include "tests/support/TempHome.h"

namespace kestrix::test {

std::unique_ptr<ChildProcess> startSessionBus(const std::filesystem::path& socket,
                                              const std::filesystem::path& logFile) {
    const std::string address = "unix:path=" + socket.string();
    auto bus = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address",
                                 "--address=" + address},
        std::map<std::string, std::string>{}, logFile.string());
    const auto printed = [&] { return readFile(logFile).find(address) != std::string::npos; };
    // The wait also ends when the daemon exits, so printed() is asked again to tell a start from
    // an early death.
    if (!waitFor([&] { return printed() || !bus->running(); }, std::chrono::seconds(10)) ||
        !printed()) {
        throw std::runtime_error("the session bus did not start: " + readFile(logFile));
    }
    return bus;
}

}  // namespace kestrix::test
