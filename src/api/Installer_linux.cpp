#include "src/api/Installer.h"

namespace kestrix {

// Linux packages are updated by the distribution's package manager, which
// owns the installed files; the client neither downloads nor installs.
std::unique_ptr<Installer> Installer::forThisPlatform() {
    return std::make_unique<PackageManagedInstaller>();
}

}  // namespace kestrix
