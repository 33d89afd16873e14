#pragma once

// Off Windows: what the code-signing layer was asked, and what it answers.
// Until a test scripts a signer, no file carries a valid signature.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/platform/CodeSign.h"

namespace kestrix::codesign {

struct RecordedCheck {
    std::filesystem::path file;
    std::string expectedSigner;
    bool operator==(const RecordedCheck&) const = default;
};

// Every file verifies with a signature made by `commonName`; nothing
// verifies with nullopt.
void setSigner(std::optional<std::string> commonName);
// Every file's product version (four numbers); none with nullopt, the
// start.
void setVersion(std::optional<std::string> version);
std::vector<RecordedCheck> recordedChecks();
// `file` held as if it had been downloaded, without touching the file
// system.
std::unique_ptr<HeldFile> holdRecorded(const std::filesystem::path& file);
// The files held at this moment, in the order they were opened.
std::vector<std::filesystem::path> heldFiles();
// Forgets the recorded checks and puts the signer and version back to none.
void clearRecorded();

}  // namespace kestrix::codesign
