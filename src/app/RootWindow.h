#pragma once

#include <wx/frame.h>

namespace kestrix {

// The main frame. It is shown as soon as it is built.
class RootWindow : public wxFrame {
public:
    RootWindow(wxWindow* parent, const wxString& title, const wxSize& size, long style);
};

// The main frame once it has been built; null until then.
extern RootWindow* rootWindow;

}  // namespace kestrix
