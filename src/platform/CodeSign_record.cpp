#include <mutex>

#include "src/platform/CodeSign.h"
#include "src/platform/CodeSignRecorder.h"

namespace kestrix::codesign {
namespace {

std::mutex recordMutex;
std::vector<std::filesystem::path> checks;
bool answer = false;

}  // namespace

bool verifyAuthenticode(const std::filesystem::path& file) {
    std::lock_guard lock(recordMutex);
    checks.push_back(file);
    return answer;
}

void setAnswer(bool trusted) {
    std::lock_guard lock(recordMutex);
    answer = trusted;
}

std::vector<std::filesystem::path> recordedChecks() {
    std::lock_guard lock(recordMutex);
    return checks;
}

void clearRecorded() {
    std::lock_guard lock(recordMutex);
    checks.clear();
    answer = false;
}

}  // namespace kestrix::codesign
