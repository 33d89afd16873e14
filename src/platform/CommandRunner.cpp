/*
 * Keeps the one runner in a shared pointer behind a mutex and hands out copies of it. The lock
 * covers only the copy or the swap, so commands run in parallel and a replaced runner lives until
 * its last call returns.
 */
#include "src/platform/CommandRunner.h"

#include <mutex>
#include <utility>

namespace kestrix {
namespace {

std::mutex runnerMutex;

// Built on first use, so it is ready even for static initialisers; callers hold runnerMutex.
std::shared_ptr<CommandRunner>& slot() {
    static std::shared_ptr<CommandRunner> runner = std::make_shared<SystemCommandRunner>();
    return runner;
}

}  // namespace

std::shared_ptr<CommandRunner> CommandRunner::instance() {
    std::lock_guard lock(runnerMutex);
    return slot();
}

std::shared_ptr<CommandRunner> CommandRunner::set(std::shared_ptr<CommandRunner> runner) {
    if (!runner) {
        runner = std::make_shared<SystemCommandRunner>();
    }
    std::lock_guard lock(runnerMutex);
    return std::exchange(slot(), std::move(runner));
}

CommandResult CommandRunner::execute(const std::vector<std::string>& argv) {
    return instance()->run(argv);
}

// Empty lines in the middle are kept: "a\n\nb\n" gives "a", "" and "b", and empty output gives no
// lines.
std::vector<std::string> CommandResult::lines() const {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        result.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

}  // namespace kestrix
