/*
 * Picks the setter class by the profile's systemProxy value and hands the caller sole ownership of
 * a new object on each call.
 */
#include "src/proxy/ProxyFactory.h"

#include "src/proxy/LinuxProxy.h"
#include "src/proxy/MacProxy.h"
#include "src/settings/Settings.h"
#include "src/winProxy/WinProxy.h"

namespace kestrix {

std::unique_ptr<Proxy> ProxyFactory::createProxy() {
    // The user's own setting, while ours is in place.
    std::filesystem::path memoryFile = Settings::VPN_CONFIG_DIR / "system-proxy.json";
    switch (Settings::profile.systemProxy) {
        case SystemProxyKind::WinInet:
            return std::make_unique<WinProxy>(std::move(memoryFile));
        case SystemProxyKind::NetworkSetup:
            return std::make_unique<MacProxy>(std::move(memoryFile));
        case SystemProxyKind::LinuxDesktop:
            return std::make_unique<LinuxProxy>(std::move(memoryFile));
    }
    // Reached when systemProxy holds none of the three kinds above, so callers must check for
    // null.
    return nullptr;
}

}  // namespace kestrix
