#pragma once

// The tray icon as a StatusNotifierItem: the form that current Linux desktops
// show, where the toolkit's own icon (XEmbed) is shown by a compatibility
// layer at best. The item is in use while a StatusNotifierWatcher runs on the
// session bus; while it is in use, the owner hides its own icon, and when the
// watcher goes, the owner shows it again. Other systems have no such item:
// create() gives none there.
//
// Nothing here waits for the bus or the watcher: a new item is deciding
// until the watcher has answered, or for a few seconds at most when it does
// not, and the owner shows no icon of its own meanwhile (the desktop would
// show both, or the one in place of the other). The owner hears the outcome
// through inUseChanged.
//
// The menu is the owner's own: the item asks for it (`buildMenu`, the same
// builder as the toolkit's popup menu) whenever the owner says its state
// changed and whenever the desktop is about to show it, exports its items,
// and runs an activated item through the handlers bound on that menu.
//
// Threads: UI thread only; the bus talks to it through the toolkit's main
// loop.

#include <functional>
#include <memory>
#include <string>

class wxImage;
class wxMenu;

namespace kestrix {

class TrayItem {
public:
    struct Owner {
        // A new menu for the current state; the item deletes it.
        std::function<wxMenu*()> buildMenu;
        // The item came into use (true) or went out of use (false), or it
        // has decided (either).
        std::function<void(bool inUse)> inUseChanged;
    };

    // An item for `title`, or none where the system has no such item.
    static std::unique_ptr<TrayItem> create(const std::string& title, Owner owner);

    virtual ~TrayItem() = default;

    // Whether a watcher shows the item now.
    virtual bool inUse() const = 0;
    // Whether the new item is still finding out whether a watcher shows it.
    virtual bool deciding() const = 0;
    virtual void setIcon(const wxImage& picture) = 0;
    // The tooltip: its first line (empty: the title) and a line below it
    // (empty: none).
    virtual void setToolTip(const std::string& title, const std::string& notice) = 0;
    // The state that the menu shows may have changed: rebuild the exported
    // menu, and tell the desktop when it differs.
    virtual void menuChanged() = 0;
};

}  // namespace kestrix
