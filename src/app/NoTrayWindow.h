#pragma once

// The tray icon's stand-in on a desktop that shows no tray: a small window
// titled as the icon, with the connection's state and node as the tray menu
// has them, the menu's toggle (Open / Close, with its texts and its greyed
// states) and Exit, and how to get a tray. Its owner (TrayFallback) creates
// it, tells it every change of state, and destroys it when a tray shows the
// icon. Closing it from the window manager only minimises it: it is the
// user's one way to reach the connection.
//
// Threads: UI thread only.

#include <wx/frame.h>

#include <filesystem>
#include <functional>
#include <string>

class wxButton;
class wxStaticText;

namespace kestrix {

class NoTrayWindow : public wxFrame {
public:
    // What the window shows, in the current language.
    struct State {
        std::string status;  // the menu's status row: "Status:Open"
        std::string toggle;  // the toggle's label: "Close"
        bool toggleEnabled = true;
        std::string exit;            // Exit's label
        std::string node;            // "Node: NAME"; empty without a current node
        std::string notice;          // what the icon's tooltip says below its title; may be empty
        std::string hint;            // how to get a tray
        std::filesystem::path icon;  // the icon's picture now

        bool operator==(const State&) const = default;
    };
    // The menu's own actions.
    struct Actions {
        std::function<void()> toggle;
        std::function<void()> exit;
    };

    NoTrayWindow(const std::string& title, Actions actions);

    void show(const State& state);

private:
    Actions actions_;
    State shown_;
    wxStaticText* status_ = nullptr;
    wxStaticText* node_ = nullptr;
    wxStaticText* notice_ = nullptr;
    wxStaticText* hint_ = nullptr;
    wxButton* toggle_ = nullptr;
    wxButton* exit_ = nullptr;
};

}  // namespace kestrix
