/*
 * Holds the one settings store of the process and hands it out as a shared pointer, so a caller
 * keeps its store even if another replaces it.
 */
#include "src/proxy/GnomeSettings.h"

#include <mutex>

namespace kestrix {
namespace {

std::mutex storeMutex;

// Call with storeMutex held: the reference returned is to the shared pointer itself.
std::shared_ptr<GnomeSettings>& slot() {
    static std::shared_ptr<GnomeSettings> store = GnomeSettings::platformDefault();
    return store;
}

}  // namespace

std::shared_ptr<GnomeSettings> GnomeSettings::instance() {
    std::lock_guard lock(storeMutex);
    return slot();
}

std::shared_ptr<GnomeSettings> GnomeSettings::set(std::shared_ptr<GnomeSettings> settings) {
    if (!settings) {
        settings = platformDefault();
    }
    std::lock_guard lock(storeMutex);
    return std::exchange(slot(), std::move(settings));
}

}  // namespace kestrix
