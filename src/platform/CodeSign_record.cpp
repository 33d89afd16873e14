#include <algorithm>
#include <mutex>

#include "src/platform/CodeSign.h"
#include "src/platform/CodeSignRecorder.h"

namespace kestrix::codesign {
namespace {

std::mutex recordMutex;
std::vector<RecordedCheck> checks;
std::vector<std::filesystem::path> held;
std::optional<std::string> signer;

}  // namespace

HeldFile::~HeldFile() {
    std::lock_guard lock(recordMutex);
    const auto it = std::find(held.begin(), held.end(), path_);
    if (it != held.end()) {
        held.erase(it);
    }
}

std::unique_ptr<HeldFile> HeldFile::open(const std::filesystem::path& file) {
    std::lock_guard lock(recordMutex);
    held.push_back(file);
    return std::unique_ptr<HeldFile>(new HeldFile(file, nullptr));
}

bool verifyAuthenticode(const HeldFile& file, const std::string& expectedSigner) {
    std::lock_guard lock(recordMutex);
    checks.push_back({file.path(), expectedSigner});
    return signer && *signer == expectedSigner;
}

void setSigner(std::optional<std::string> commonName) {
    std::lock_guard lock(recordMutex);
    signer = std::move(commonName);
}

std::vector<RecordedCheck> recordedChecks() {
    std::lock_guard lock(recordMutex);
    return checks;
}

std::vector<std::filesystem::path> heldFiles() {
    std::lock_guard lock(recordMutex);
    return held;
}

void clearRecorded() {
    std::lock_guard lock(recordMutex);
    checks.clear();
    signer.reset();
}

}  // namespace kestrix::codesign
