#pragma once

// Off Windows: what codesign::verifyAuthenticode was asked, and what it
// answers. The answer is false until a test scripts another.

#include <filesystem>
#include <vector>

namespace kestrix::codesign {

void setAnswer(bool trusted);
std::vector<std::filesystem::path> recordedChecks();
// Forgets the recorded checks and puts the answer back to false.
void clearRecorded();

}  // namespace kestrix::codesign
