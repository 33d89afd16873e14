#include "src/proxy/ProxyFactory.h"

#include "src/proxy/LinuxProxy.h"
#include "src/proxy/MacProxy.h"
#include "src/settings/Settings.h"
#include "src/winProxy/WinProxy.h"

namespace kestrix {

std::filesystem::path ProxyFactory::memoryFile() {
    return Settings::VPN_CONFIG_DIR / "system-proxy.json";
}

std::unique_ptr<Proxy> ProxyFactory::createProxy() {
    std::filesystem::path memoryFile = ProxyFactory::memoryFile();
    switch (Settings::profile.systemProxy) {
        case SystemProxyKind::WinInet:
            return std::make_unique<WinProxy>(std::move(memoryFile));
        case SystemProxyKind::NetworkSetup:
            return std::make_unique<MacProxy>(std::move(memoryFile));
        case SystemProxyKind::LinuxDesktop:
            return std::make_unique<LinuxProxy>(std::move(memoryFile));
    }
    return nullptr;
}

}  // namespace kestrix
