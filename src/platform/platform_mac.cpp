#include <ifaddrs.h>
#include <mach-o/dyld.h>
#include <net/if.h>
#include <net/if_dl.h>
#include <net/if_types.h>
#include <sys/socket.h>

#include <algorithm>

#include "src/platform/Platform.h"

namespace kestrix::platform {
namespace fs = std::filesystem;

OsKind currentOs() { return OsKind::Mac; }

std::optional<std::array<std::uint8_t, 6>> hardwareAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    std::optional<std::array<std::uint8_t, 6>> found;
    for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_LINK ||
            (it->ifa_flags & IFF_LOOPBACK)) {
            continue;
        }
        const auto* link = reinterpret_cast<const sockaddr_dl*>(it->ifa_addr);
        if (link->sdl_type != IFT_ETHER || link->sdl_alen != 6) {
            continue;
        }
        std::array<std::uint8_t, 6> octets{};
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(LLADDR(link));
        std::copy_n(bytes, 6, octets.begin());
        if (std::any_of(octets.begin(), octets.end(), [](std::uint8_t b) { return b != 0; })) {
            found = octets;
        }
    }
    ::freeifaddrs(list);
    return found;
}

std::optional<fs::path> installedDataFolder() {
    char buffer[4096];
    std::uint32_t size = sizeof buffer;
    if (::_NSGetExecutablePath(buffer, &size) != 0) {
        return std::nullopt;
    }
    // Kestrix.app/Contents/MacOS/kestrix-client -> Kestrix.app/Contents/Resources
    const fs::path exe = fs::weakly_canonical(buffer);
    const fs::path resources = exe.parent_path().parent_path() / "Resources";
    std::error_code error;
    if (fs::exists(resources / "deploy.json", error)) {
        return resources;
    }
    return std::nullopt;
}

}  // namespace kestrix::platform
