/*
 * Both calls ask one process-wide answerer first and open a modal window only while none is
 * installed, converting the UTF-8 texts for the toolkit.
 */
#include "src/app/Dialogs.h"

#include <wx/msgdlg.h>

namespace kestrix::dialogs {
namespace {

// A function-local static is built on first use, so an answerer can be installed even from another
// file's static initialiser.
Answerer& answerer() {
    static Answerer instance;
    return instance;
}

}  // namespace

int messageBox(const std::string& text, const std::string& caption, long style) {
    if (answerer()) {
        return answerer()(text, caption, style);
    }
    // An empty caption leaves the toolkit's default one.
    return caption.empty() ? wxMessageBox(wxString::FromUTF8(text), wxMessageBoxCaptionStr, style)
                           : wxMessageBox(wxString::FromUTF8(text), wxString::FromUTF8(caption),
                                          style);
}

int messageDialog(const std::string& text, const std::string& caption, long style) {
    if (answerer()) {
        return answerer()(text, caption, style);
    }
    wxMessageDialog dialog(nullptr, wxString::FromUTF8(text), wxString::FromUTF8(caption), style);
    return dialog.ShowModal();
}

void setAnswerer(Answerer replacement) { answerer() = std::move(replacement); }

}  // namespace kestrix::dialogs
