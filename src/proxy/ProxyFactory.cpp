#include "src/proxy/ProxyFactory.h"

#include "src/proxy/LinuxProxy.h"
#include "src/proxy/MacProxy.h"
#include "src/settings/Settings.h"
#include "src/winProxy/WinProxy.h"

namespace kestrix {

std::unique_ptr<Proxy> ProxyFactory::createProxy() {
    switch (Settings::profile.systemProxy) {
        case SystemProxyKind::WinInet:
            return std::make_unique<WinProxy>();
        case SystemProxyKind::NetworkSetup:
            return std::make_unique<MacProxy>();
        case SystemProxyKind::LinuxDesktop:
            return std::make_unique<LinuxProxy>(Settings::VPN_CONFIG_DIR / "system-proxy.json");
    }
    return nullptr;
}

}  // namespace kestrix
