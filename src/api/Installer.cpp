/*
 * Chooses the installer that an update uses, a factory set beforehand or the platform's own, and
 * builds the results for updates that are not installed.
 */
#include "src/api/Installer.h"

#include <mutex>

#include "src/settings/Settings.h"

namespace kestrix {
namespace {

std::mutex factoryMutex;
Installer::Factory factoryOverride;

}  // namespace

std::unique_ptr<Installer> Installer::create() {
    Factory factory;
    {
        // Only the copy is made under the lock; the factory runs outside it and may call
        // setFactory itself.
        std::lock_guard lock(factoryMutex);
        factory = factoryOverride;
    }
    return factory ? factory() : forThisPlatform();
}

void Installer::setFactory(Factory factory) {
    std::lock_guard lock(factoryMutex);
    factoryOverride = std::move(factory);
}

ApiResult Installer::failure(int code, const std::string& message) {
    return {{"code", code}, {"message", message}};
}

ApiResult PackageManagedInstaller::install(const codesign::HeldFile*, const std::string&) {
    return failure(kNotOffered, Settings::get_text("update_not_offered"));
}

}  // namespace kestrix
