#pragma once

// Our own narrow layer over Windows' Authenticode verification and version
// resources. On Windows the questions go to WinVerifyTrust and the version
// functions (CodeSign_win.cpp); elsewhere every call is recorded and
// answered from a script (CodeSignRecorder.h), so that the Windows update
// steps can be tested off Windows.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kestrix::codesign {

// A file held open so that, while the object lives, nobody else can write
// to it, replace it, rename it or delete it: what was downloaded is what is
// checked, and what was checked is what runs. On Windows a handle that shares
// reading only; off Windows the file is written through a stream of its own
// and the hold is recorded. Any thread; one thread at a time per object.
class HeldFile {
public:
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Creates `file` empty (replacing one of that name) and holds it from
    // that moment, open for write(); null when it cannot be created so.
    static std::unique_ptr<HeldFile> create(const std::filesystem::path& file);

    // Of a created file: appends `size` bytes; false when they could not be
    // written.
    bool write(const char* data, std::size_t size);

    // Of a created file: ends the writing, after which the file is held for
    // reading only, so that it can be started as a program, without being
    // let go in between. False when the data could not be kept or the hold
    // could not be carried over (the file is then no longer held).
    bool finishWriting();

private:
    HeldFile(std::filesystem::path path, void* handle) : path_(std::move(path)), handle_(handle) {}
    friend bool verifyAuthenticode(const HeldFile& file, const std::string& expectedSigner);
    friend std::optional<std::string> fileVersion(const HeldFile& file);
    friend std::unique_ptr<HeldFile> holdRecorded(const std::filesystem::path& file);

    std::filesystem::path path_;
    // The Windows file handle; off Windows the stream of a created file
    // until finishWriting.
    void* handle_;
};

// Whether `file` carries an Authenticode signature that verifies and chains
// to a root that the system trusts, with revocation checked along the whole
// chain, made with a certificate whose subject's common name is exactly
// `expectedSigner`. Any doubt (no signature, a tampered file, an untrusted or
// revoked certificate, another signer) is false. Any thread.
bool verifyAuthenticode(const HeldFile& file, const std::string& expectedSigner);

// The product version in the version resource of the program `file`, as
// four numbers ("1.3.0.0"); nothing when it has none. Any thread.
std::optional<std::string> fileVersion(const HeldFile& file);

}  // namespace kestrix::codesign
