#include "src/api/InstallerWindows.h"

#include "src/log/Log.h"
#include "src/platform/CodeSign.h"

namespace kestrix {

ApiResult WindowsInstaller::install(const std::filesystem::path& program) {
    if (!codesign::verifyAuthenticode(program)) {
        LOG_ERROR("WindowsInstaller: the signature of " + program.string() + " does not verify");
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
