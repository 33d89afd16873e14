#pragma once

// The last step of an update: what this platform does with the installer
// that the update worker downloaded into the hidden folder. Called on a
// worker thread; runs tools and waits for them, never touches UI.
//
// Results follow the service's form: {200, "ok"} when the update is in
// place, any other code with a message the tray shows otherwise.

#include <functional>
#include <memory>
#include <string>

#include "src/api/ApiResult.h"
#include "src/platform/CodeSign.h"

namespace kestrix {

class Installer {
public:
    virtual ~Installer() = default;

    // The installer's file name on the download site; empty when this
    // platform is not updated by the client, and nothing is downloaded.
    virtual std::string fileName() const = 0;

    // Installs from `file`, the downloaded installer, held since its
    // creation, if it is the version `version` that the service announced.
    // With an empty fileName(), `file` is null and the result explains where
    // updates come from instead.
    virtual ApiResult install(const codesign::HeldFile* file, const std::string& version) = 0;

    // The installer for this platform, or the one a test put in its place.
    static std::unique_ptr<Installer> create();

    // Makes create() use `factory` (null: this platform's installer again).
    // For tests; safe from any thread.
    using Factory = std::function<std::unique_ptr<Installer>()>;
    static void setFactory(Factory factory);

    // The result of an update that is not in place; the tray shows `message`.
    static ApiResult failure(int code, const std::string& message);

    // Codes of failures of this step: a signature that does not verify or
    // another version than the announced one, a tool or installer that
    // failed, a platform without an installer.
    static constexpr int kUntrusted = 403;
    static constexpr int kFailed = 500;
    static constexpr int kNotOffered = 501;

private:
    // Defined once per platform (Installer_win.cpp, Installer_mac.cpp,
    // Installer_linux.cpp).
    static std::unique_ptr<Installer> forThisPlatform();
};

// Platforms whose client comes from the system's package manager: no
// installer is downloaded, and the result tells the user so.
class PackageManagedInstaller final : public Installer {
public:
    std::string fileName() const override { return {}; }
    ApiResult install(const codesign::HeldFile* file, const std::string& version) override;
};

}  // namespace kestrix
