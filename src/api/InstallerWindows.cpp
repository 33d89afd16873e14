#include "src/api/InstallerWindows.h"

#include "src/log/Log.h"
#include "src/platform/CodeSign.h"

namespace kestrix {

ApiResult WindowsInstaller::install(const std::filesystem::path& program) {
    const auto held = codesign::HeldFile::open(program);
    if (!held || !codesign::verifyAuthenticode(*held, signer_)) {
        LOG_ERROR("WindowsInstaller: " + program.string() +
                  " is not signed by \"" + signer_ + "\" with a signature that verifies");
        return failure(kUntrusted,
                       "The signature of the update could not be verified. It was not run.");
    }
    const int status = launch_(program);
    if (status != 0) {
        LOG_ERROR("WindowsInstaller: the installer ended with status " + std::to_string(status));
        return failure(kFailed, "The update did not complete. Kestrix was not updated.");
    }
    return {{"code", 200}, {"message", "ok"}};
}

}  // namespace kestrix
