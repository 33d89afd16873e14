#include "src/platform/CommandRunner.h"

#include <mutex>
#include <utility>

namespace kestrix {
namespace {

std::mutex runnerMutex;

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

}  // namespace kestrix
