#pragma once

#include <wx/taskbar.h>

namespace kestrix {

// The tray icon that takes over after a sign-in. For now it shows the
// disconnected icon with the product's title.
class TaskBarIcon : public wxTaskBarIcon {
public:
    TaskBarIcon();
    void setup();
};

}  // namespace kestrix
