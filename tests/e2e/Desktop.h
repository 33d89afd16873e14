#pragma once

// A private desktop for driving the real client from outside, as a person
// would: an Xvfb display, a D-Bus session bus of its own (which the
// accessibility bus hangs off), and trayer as the tray host. Input goes in
// through XTEST (xdotool); what the client shows comes back as screenshots
// (ImageMagick), the clipboard (xclip) and the accessibility tree (libatspi,
// through the e2e-accessibles helper).
//
// Everything started here is stopped when the object goes, also after a
// failed assertion.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/Display.h"
#include "tests/support/Processes.h"
#include "tests/support/TempHome.h"

namespace kestrix::test {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
    int centreX() const { return x + width / 2; }
    int centreY() const { return y + height / 2; }
};

// One accessible object as seen at one moment.
struct Accessible {
    int depth = 0;
    std::string role;  // "menu item", "radio menu item", "menu", "text", ...
    std::string name;
    bool showing = false;
    bool checked = false;
    bool enabled = false;
    Rect extents;  // in screen coordinates
};

// What the tray's icon looks like now, judged by its colours against the
// client's two icons (teal for connected, grey for not).
enum class IconLook { Missing, Closed, Open };
const char* toString(IconLook look);

class Desktop {
public:
    Desktop();
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // DISPLAY, DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR for programs
    // that are to live on this desktop.
    std::map<std::string, std::string> environment() const;
    const std::string& display() const { return display_.name(); }

    // X: the first window whose title is exactly `title`, or "".
    std::string findWindow(const std::string& title) const;
    // The same among the windows on screen (mapped) only.
    std::string shownWindow(const std::string& title) const;
    void click(int x, int y) const;
    void type(const std::string& text) const;
    void key(const std::string& name) const;
    std::string clipboard() const;

    // Saves the part `area` of the screen (all of it when empty) as PNG.
    bool screenshot(const std::filesystem::path& file, Rect area = {}) const;

    // The tray host (trayer, an XEmbed tray) starts with the desktop; a test
    // may take it away and bring it back.
    void stopTrayHost();
    void startTrayHost();

    // The tray host's panel on screen (empty until an icon sits in it).
    Rect trayArea() const;
    IconLook trayIcon(const std::filesystem::path& scratch) const;

    // The client's accessibility tree, flattened in document order; empty
    // while no application of that name is on the accessibility bus.
    std::vector<Accessible> accessibles(const std::string& application) const;

private:
    std::map<std::string, std::string> xEnvironment() const;

    XvfbDisplay display_;
    TempDir runtime_;  // XDG_RUNTIME_DIR and the bus socket
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> a11yLauncher_;
    std::unique_ptr<ChildProcess> trayer_;
};

// A new desktop; a display can be lost to a neighbour on a busy machine, so
// a second try follows a failed first.
std::unique_ptr<Desktop> startDesktop();

// Shown accessibles whose role is one of the menu roles, in screen order.
std::vector<Accessible> shownMenuItems(const std::vector<Accessible>& all);
// The shown menu item labelled exactly `name`.
std::optional<Accessible> shownMenuItem(const std::vector<Accessible>& all,
                                        const std::string& name);
// "role 'name' [checked]" lines, for failure messages.
std::string describe(const std::vector<Accessible>& items);
// The smallest rectangle holding all of `rects`, widened by `margin`.
Rect around(const std::vector<Rect>& rects, int margin);

// Ids of the processes whose executable is `executable`.
std::vector<int> processesRunning(const std::filesystem::path& executable);

}  // namespace kestrix::test
