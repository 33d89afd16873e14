/*
 * Answers the platform questions whose answers depend on Linux: the kind of system, a hardware
 * address and the folder of installed data. The last two ask the kernel afresh at each call and
 * report failure as an empty optional.
 */
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>

#include "src/platform/Platform.h"

namespace kestrix::platform {
namespace fs = std::filesystem;

OsKind currentOs() { return OsKind::Linux; }

std::optional<std::array<std::uint8_t, 6>> hardwareAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    std::optional<std::array<std::uint8_t, 6>> found;
    // The loop ends through `found` rather than a return, so that the list is still freed below.
    for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET ||
            (it->ifa_flags & IFF_LOOPBACK)) {
            continue;
        }
        const auto* link = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
        if (link->sll_halen != 6) {
            continue;
        }
        std::array<std::uint8_t, 6> octets{};
        std::copy_n(link->sll_addr, 6, octets.begin());
        // An interface may report six zero octets; the search then goes on to the next one.
        if (std::any_of(octets.begin(), octets.end(), [](std::uint8_t b) { return b != 0; })) {
            found = octets;
        }
    }
    ::freeifaddrs(list);
    return found;
}

std::optional<fs::path> installedDataFolder() {
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error || exe.parent_path().filename() != "bin") {
        return std::nullopt;
    }
    // For "/usr/bin/kestrix" this gives "/usr/share/kestrix".
    const fs::path data = exe.parent_path().parent_path() / "share" / "kestrix";
    if (fs::exists(data / "deploy.json", error)) {
        return data;
    }
    return std::nullopt;
}

}  // namespace kestrix::platform
