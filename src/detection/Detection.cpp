#include "src/detection/Detection.h"

namespace kestrix {

std::vector<ProcessId> Detection::getAppPids(const std::filesystem::path& core) {
    return findProcessesRunning(core);
}

void Detection::kill(const std::vector<ProcessId>& pids, const std::filesystem::path& core) {
    endProcessesRunning(pids, core, kGrace);
}

}  // namespace kestrix
