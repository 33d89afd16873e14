#include <ifaddrs.h>
#include <mach-o/dyld.h>
#include <net/if.h>
#include <net/if_dl.h>
#include <net/if_types.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "src/platform/AppBundle.h"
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

// An installed copy is an application bundle, with deploy.json among the
// resources in its Contents/Resources.
std::optional<fs::path> installedDataFolder() {
    std::uint32_t size = 0;
    ::_NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    if (::_NSGetExecutablePath(buffer.data(), &size) != 0) {
        return std::nullopt;
    }
    // The path may name a link to the program (one in /usr/local/bin, say);
    // the bundle is where its target lies.
    std::error_code error;
    fs::path exe = fs::canonical(fs::path(buffer.data()), error);
    if (error) {
        exe = fs::path(buffer.data());
    }
    return appBundleResources(exe);
}

}  // namespace kestrix::platform
