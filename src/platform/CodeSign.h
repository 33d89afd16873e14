#pragma once

// Our own narrow layer over Windows' Authenticode verification. On Windows
// the question goes to WinVerifyTrust (CodeSign_win.cpp); elsewhere every
// call is recorded and answered from a script (CodeSignRecorder.h), so that
// the Windows update steps can be tested off Windows.

#include <filesystem>
#include <memory>
#include <string>

namespace kestrix::codesign {

// A file held open for reading so that, while the object lives, nobody can
// write to it, replace it, rename it or delete it: what was checked is what
// runs. On Windows a handle that shares reading only; off Windows the hold is
// recorded. Any thread.
class HeldFile {
public:
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Null when `file` cannot be opened so (missing, or already open for
    // writing elsewhere).
    static std::unique_ptr<HeldFile> open(const std::filesystem::path& file);

private:
    HeldFile(std::filesystem::path path, void* handle) : path_(std::move(path)), handle_(handle) {}
    friend bool verifyAuthenticode(const HeldFile& file, const std::string& expectedSigner);

    std::filesystem::path path_;
    void* handle_;  // the Windows file handle; unused off Windows
};

// Whether `file` carries an Authenticode signature that verifies and chains
// to a root that the system trusts, with revocation checked along the whole
// chain, made with a certificate whose subject's common name is exactly
// `expectedSigner`. Any doubt (no signature, a tampered file, an untrusted or
// revoked certificate, another signer) is false. Any thread.
bool verifyAuthenticode(const HeldFile& file, const std::string& expectedSigner);

}  // namespace kestrix::codesign
