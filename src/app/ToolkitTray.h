#pragma once

// Whether the desktop has a tray that shows the toolkit's own icon: on
// Windows and macOS the system's tray, which is always there; on Linux an
// XEmbed tray, a program that owns the X selection _NET_SYSTEM_TRAY_S<screen>
// of the toolkit's display (none while the display is not X11). The
// StatusNotifierItem side of the tray is TrayItem's.
//
// Nothing here waits on another program: on Linux the selection's owner is
// looked up now and then on the toolkit's own X connection, one round trip
// to the X server that every drawing of the UI depends on already; the tray
// itself is never asked. `changed` runs whenever present() has changed.
//
// Threads: UI thread only.

#include <functional>
#include <memory>

namespace kestrix {

class ToolkitTray {
public:
    static std::unique_ptr<ToolkitTray> create(std::function<void()> changed);

    virtual ~ToolkitTray() = default;
    virtual bool present() const = 0;
};

}  // namespace kestrix
