#pragma once

// No tray, no silent takeover: when no tray shows one of the client's icons
// (neither the StatusNotifierItem, TrayItem in use, nor the toolkit's own
// icon, a ToolkitTray present) for kGraceMs in a row, the NoTrayWindow
// shows the connection instead; as soon as a tray shows an icon again, the
// window goes. The grace lets a desktop whose tray starts a moment after
// the client at sign-in show the icon first, and outlasts TrayItem's first
// decision. On Windows and macOS a tray is always there, and the window
// never shows.
//
// Threads: UI thread only.
//
// Ownership: the tray icon owns it while signed in; the window goes with it.

#include <wx/timer.h>
#include <wx/weakref.h>

#include <functional>
#include <memory>
#include <string>

#include "src/app/NoTrayWindow.h"

namespace kestrix {

class ToolkitTray;

class TrayFallback {
public:
    static constexpr int kGraceMs = 3000;

    struct Owner {
        // The window's title: the icon's.
        std::string title;
        // Whether the StatusNotifierItem is in use.
        std::function<bool()> itemShown;
        // What the window is to show now.
        std::function<NoTrayWindow::State()> state;
        NoTrayWindow::Actions actions;
    };

    explicit TrayFallback(Owner owner);
    ~TrayFallback();
    TrayFallback(const TrayFallback&) = delete;
    TrayFallback& operator=(const TrayFallback&) = delete;

    // Whether a tray shows one of the client's icons may have changed.
    void trayChanged();
    // What the window shows may have changed.
    void stateChanged();

    bool windowShown() const { return window_ != nullptr; }

private:
    class Grace : public wxTimer {
    public:
        explicit Grace(TrayFallback& fallback) : fallback_(fallback) {}
        void Notify() override { fallback_.graceOver(); }

    private:
        TrayFallback& fallback_;
    };

    bool trayShown() const;
    void graceOver();

    Owner owner_;
    std::unique_ptr<ToolkitTray> toolkitTray_;
    Grace grace_{*this};
    wxWeakRef<NoTrayWindow> window_;
};

}  // namespace kestrix
