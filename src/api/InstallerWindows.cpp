#include "src/api/InstallerWindows.h"

#include "src/log/Log.h"
#include "src/platform/CodeSign.h"
#include "src/settings/Settings.h"

namespace kestrix {

ApiResult WindowsInstaller::install(const std::filesystem::path& program) {
    const auto held = codesign::HeldFile::open(program);
    if (!held || !codesign::verifyAuthenticode(*held, signer_)) {
        LOG_ERROR("WindowsInstaller: " + program.string() +
                  " is not signed by \"" + signer_ + "\" with a signature that verifies");
        return failure(kUntrusted, Settings::get_text("update_not_verified_run"));
    }
    const int status = launch_(program);
    if (status != 0) {
        LOG_ERROR("WindowsInstaller: the installer ended with status " + std::to_string(status));
        return failure(kFailed, Settings::get_text("update_incomplete"));
    }
    return {{"code", 200}, {"message", "ok"}};
}

}  // namespace kestrix
