#pragma once

// Our own narrow layer over Windows' Authenticode verification. On Windows
// the question goes to WinVerifyTrust (CodeSign_win.cpp); elsewhere every
// call is recorded and answered from a script (CodeSignRecorder.h), so that
// the Windows update steps can be tested off Windows.

#include <filesystem>

namespace kestrix::codesign {

// Whether `file` carries an Authenticode signature that verifies and chains
// to a root that the system trusts, with revocation checked along the whole
// chain. Any doubt (no signature, a tampered file, an untrusted or revoked
// certificate, a file that cannot be read) is false. Any thread.
bool verifyAuthenticode(const std::filesystem::path& file);

}  // namespace kestrix::codesign
