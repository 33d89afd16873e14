#pragma once

// The Windows installation of a downloaded installer program: it must carry
// a trusted Authenticode signature made by our own publisher and the product
// version that the service announced, then it runs without arguments and the
// worker waits for its end. The file is held, so that nobody can replace it,
// from its creation until the installer has ended. Its file stays in the
// hidden folder; the next download replaces it.
//
// Built on every platform (the signature check goes through our own layer,
// src/platform/CodeSign.h, which records off Windows), so that the steps
// are tested wherever the tests run; only Windows selects it
// (Installer_win.cpp). Called on a worker thread.

#include <functional>
#include <string>

#include "src/api/Installer.h"

namespace kestrix {

class WindowsInstaller final : public Installer {
public:
    // Runs the installer program without arguments and waits for its end;
    // its exit status, or -1 when it could not be started.
    using Launch = std::function<int(const std::filesystem::path& program)>;

    // `signer`: the common name in the subject of our code-signing
    // certificate.
    WindowsInstaller(std::string signer, Launch launch)
        : signer_(std::move(signer)), launch_(std::move(launch)) {}

    std::string fileName() const override { return "KestrixInstaller.exe"; }
    ApiResult install(const codesign::HeldFile* program, const std::string& version) override;

    // Whether the product version of a program (four numbers) is `announced`
    // (one to four numbers; those left out are zeros).
    static bool isVersion(const std::string& found, const std::string& announced);

private:
    std::string signer_;
    Launch launch_;
};

}  // namespace kestrix
