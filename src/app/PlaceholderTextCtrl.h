#pragma once

#include <wx/textctrl.h>

#include <functional>

namespace kestrix {

// A text field whose hint doubles as the fill text for Enter: Enter in a
// field holding only white space puts the hint in as its value, in light
// grey, then runs the callback. The event goes no further.
class PlaceholderTextCtrl : public wxTextCtrl {
public:
    PlaceholderTextCtrl(wxWindow* parent, wxWindowID id, const wxString& value = wxEmptyString,
                        const wxPoint& pos = wxDefaultPosition,
                        const wxSize& size = wxDefaultSize, long style = 0,
                        const wxValidator& validator = wxDefaultValidator,
                        const wxString& name = wxTextCtrlNameStr,
                        const wxString& placeholder = wxEmptyString,
                        std::function<void()> callback = nullptr);

private:
    void OnTextEnter(wxCommandEvent& event);

    const wxString placeholder;
    const std::function<void()> callback;
};

}  // namespace kestrix
