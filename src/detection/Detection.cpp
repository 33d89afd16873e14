/*
 * Finds processes by exact name and kills them by id, through the platform's process functions.
 */
#include "src/detection/Detection.h"

namespace kestrix {

std::vector<ProcessId> Detection::getAppPids() {
    return findProcessesNamed({"kestrix", "kestrix.exe"});
}

void Detection::kill(const std::vector<ProcessId>& pids) {
    for (const ProcessId pid : pids) {
        killProcess(pid);
    }
}

}  // namespace kestrix
