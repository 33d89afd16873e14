/*
 * Builds the installer that macOS uses, handing it the real file system and the team identifier
 * from the deployment settings.
 */
#include "src/api/InstallerMac.h"
#include "src/settings/Settings.h"

namespace kestrix {

std::unique_ptr<Installer> Installer::forThisPlatform() {
    return std::make_unique<MacInstaller>(CommandRunner::instance(),
                                          std::make_shared<SystemInstallerFiles>(),
                                          Settings::deploy.mac_team_id);
}

}  // namespace kestrix
