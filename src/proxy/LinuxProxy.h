#pragma once

// Linux: the desktop's proxy setting. GNOME through GSettings inside the
// process (org.gnome.system.proxy and its children, see GnomeSettings) and
// KDE through kwriteconfig6 or kwriteconfig5 on kioslaverc (through the
// command runner), each when present.
//
// `open` points every proxy of the desktop at the core: GNOME's HTTP, HTTPS
// and SOCKS proxies (GNOME's resolver prefers a stored HTTP or HTTPS host to
// SOCKS, so a host the user once entered would otherwise take the traffic
// past the core), and KDE's likewise; the bypass list in the forms each
// desktop matches (DesktopBypass); the switch to manual last, once the rest
// is in place. GNOME's keys of one schema change together.
//
// `open` first remembers what it finds of every key it changes, in a file
// in the hidden folder, and `close` puts all of them back and forgets them;
// the file outlives a crash, so the next start-up's close still restores the
// user's setting. A proxy of ours (the switch on manual with the SOCKS proxy
// at 127.0.0.1:10802, or at the address opened) is never remembered as the
// user's: the user's own is then unknown and taken to be no proxy (the
// desktop's defaults). A close with nothing remembered switches off a proxy
// of ours that is still set and leaves any other setting alone, as it is the
// user's own. A damaged file counts as nothing remembered. When a value
// cannot be put back, the file stays for the next close to try again. A file
// of an earlier client, which changed fewer keys, is restored as it says.

#include <filesystem>
#include <string>

#include "src/proxy/Proxy.h"

namespace kestrix {

class LinuxProxy final : public Proxy {
public:
    explicit LinuxProxy(std::filesystem::path memoryFile);

    void open(const std::string& host, int port, const std::string& white_list) override;
    void close() override;

private:
    std::filesystem::path memoryFile_;
};

}  // namespace kestrix
