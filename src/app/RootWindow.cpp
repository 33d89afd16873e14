#include "src/app/RootWindow.h"

namespace kestrix {

RootWindow* rootWindow = nullptr;

RootWindow::RootWindow(wxWindow* parent, const wxString& title, const wxSize& size, long style)
    : wxFrame(parent, wxID_ANY, title, wxDefaultPosition, size, style) {
    Show();
}

}  // namespace kestrix
