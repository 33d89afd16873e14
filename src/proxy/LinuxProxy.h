#pragma once

// Linux: the desktop's proxy setting. GNOME through gsettings
// (org.gnome.system.proxy) and KDE through kwriteconfig6 or kwriteconfig5 on
// kioslaverc, each when present; every command goes through the command
// runner.
//
// `open` first remembers what it finds, in a file in the hidden folder, and
// `close` puts that back and forgets it; the file outlives a crash, so the
// next start-up's close still restores the user's setting. A proxy of ours
// (127.0.0.1:10802) is never remembered as the user's: the user's own is then
// unknown and taken to be no proxy. A close with nothing remembered switches
// off a proxy of ours that is still set and leaves any other setting alone,
// as it is the user's own. A damaged file counts as nothing remembered. When
// a value cannot be put back, the file stays for the next close to try again.

#include <filesystem>
#include <string>
#include <vector>

#include "src/proxy/Proxy.h"

namespace kestrix {

class LinuxProxy final : public Proxy {
public:
    explicit LinuxProxy(std::filesystem::path memoryFile);

    void open(const std::string& host, int port, const std::string& white_list) override;
    void close() override;

    // The bypass list in a form that GNOME and KDE match addresses with:
    // address prefixes such as "127.*" or "172.16.*" become CIDR blocks
    // ("127.0.0.0/8", "172.16.0.0/16"); other entries stay as they are.
    static std::vector<std::string> ignoreHosts(const std::string& white_list);

private:
    std::filesystem::path memoryFile_;
};

}  // namespace kestrix
