/*
 * Replaces blank text on Enter before the callback runs, so a callback that reads the field sees
 * the filled-in value.
 */
#include "src/app/PlaceholderTextCtrl.h"

namespace kestrix {

PlaceholderTextCtrl::PlaceholderTextCtrl(wxWindow* parent, wxWindowID id, const wxString& value,
                                         const wxPoint& pos, const wxSize& size, long style,
                                         const wxValidator& validator, const wxString& name,
                                         const wxString& placeholder,
                                         std::function<void()> callback)
    : wxTextCtrl(parent, id, value, pos, size, style, validator, name),
      placeholder(placeholder),
      callback(std::move(callback)) {
    SetHint(placeholder);
    // The toolkit sends this event only to fields created with wxTE_PROCESS_ENTER, so the caller's
    // style must include it.
    Bind(wxEVT_TEXT_ENTER, &PlaceholderTextCtrl::OnTextEnter, this);
}

void PlaceholderTextCtrl::OnTextEnter(wxCommandEvent&) {
    // Only the test is stripped: " a " keeps its spaces.
    if (GetValue().Strip(wxString::both).empty()) {
        SetValue(placeholder);
        SetForegroundColour(*wxLIGHT_GREY);
    }
    if (callback) {
        callback();
    }
}

}  // namespace kestrix
