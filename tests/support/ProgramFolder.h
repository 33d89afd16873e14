#pragma once

// A folder for PATH that offers the named programs and no others, so that
// the code under test finds what the test's world has installed rather than
// what this machine has: KDE's tools, say, on a machine that has them.

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TempHome.h"

namespace kestrix::test {

class ProgramFolder {
public:
    // Links to each of `programs` as the current PATH finds it; one that PATH
    // does not find is left out (the tests that need it check for it).
    explicit ProgramFolder(const std::vector<std::string>& programs = {});
    // The folder, as PATH's only entry.
    std::string path() const { return dir_.path().string(); }

private:
    TempDir dir_;
};

}  // namespace kestrix::test
