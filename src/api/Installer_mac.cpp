#include "src/api/InstallerMac.h"

namespace kestrix {

std::unique_ptr<Installer> Installer::forThisPlatform() {
    return std::make_unique<MacInstaller>(CommandRunner::instance(),
                                          std::make_shared<SystemFolderListing>());
}

}  // namespace kestrix
