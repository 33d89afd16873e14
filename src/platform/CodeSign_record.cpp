/*
 * Stands in for signature checking by keeping a record in process-wide variables, all guarded by
 * one mutex. Holding a file adds its path to a list and destroying the object takes it off again,
 * while checks are logged and answered from the scripted signer and version. File data goes
 * through an ordinary C stream, so the hold itself is only noted, not enforced.
 */
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "src/platform/CodeSign.h"
#include "src/platform/CodeSignRecorder.h"
#include "src/platform/Platform.h"

namespace kestrix::codesign {
namespace {

std::mutex recordMutex;
std::vector<RecordedCheck> checks;
std::vector<std::filesystem::path> held;
std::optional<std::string> signer;
std::optional<std::string> version;

}  // namespace

// The stream is still open here only if finishWriting was never called. Only the first equal path
// is removed, so a file held twice stays listed until both objects are gone.
HeldFile::~HeldFile() {
    if (handle_) {
        std::fclose(static_cast<std::FILE*>(handle_));
    }
    std::lock_guard lock(recordMutex);
    const auto it = std::find(held.begin(), held.end(), path_);
    if (it != held.end()) {
        held.erase(it);
    }
}

std::unique_ptr<HeldFile> HeldFile::create(const std::filesystem::path& file) {
    std::FILE* stream = platform::openFile(file, "wb");
    if (!stream) {
        return nullptr;
    }
    std::lock_guard lock(recordMutex);
    held.push_back(file);
    return std::unique_ptr<HeldFile>(new HeldFile(file, stream));
}

// With a null handle, write and finishWriting return false and the destructor has no stream to
// close.
std::unique_ptr<HeldFile> holdRecorded(const std::filesystem::path& file) {
    std::lock_guard lock(recordMutex);
    held.push_back(file);
    return std::unique_ptr<HeldFile>(new HeldFile(file, nullptr));
}

bool HeldFile::write(const char* data, std::size_t size) {
    return handle_ && std::fwrite(data, 1, size, static_cast<std::FILE*>(handle_)) == size;
}

bool HeldFile::finishWriting() {
    std::FILE* stream = static_cast<std::FILE*>(handle_);
    // Cleared before closing, since fclose ends the stream even when it fails and the destructor
    // must not close it again.
    handle_ = nullptr;
    return stream && std::fclose(stream) == 0;
}

bool verifyAuthenticode(const HeldFile& file, const std::string& expectedSigner) {
    std::lock_guard lock(recordMutex);
    // Logged before the answer is worked out, so refused checks are recorded too.
    checks.push_back({file.path(), expectedSigner});
    return signer && *signer == expectedSigner;
}

std::optional<std::string> fileVersion(const HeldFile&) {
    std::lock_guard lock(recordMutex);
    return version;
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

void setVersion(std::optional<std::string> productVersion) {
    std::lock_guard lock(recordMutex);
    version = std::move(productVersion);
}

// The list of held files is left alone, because its entries belong to objects that are still
// alive.
void clearRecorded() {
    std::lock_guard lock(recordMutex);
    checks.clear();
    signer.reset();
    version.reset();
}

}  // namespace kestrix::codesign
