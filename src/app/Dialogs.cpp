#include "src/app/Dialogs.h"

#include <wx/msgdlg.h>

namespace kestrix::dialogs {
namespace {

MessageBoxAnswerer& answerer() {
    static MessageBoxAnswerer instance;
    return instance;
}

}  // namespace

int messageBox(const std::string& text, const std::string& caption, long style) {
    if (answerer()) {
        return answerer()(text, caption, style);
    }
    return wxMessageBox(wxString::FromUTF8(text), wxString::FromUTF8(caption), style);
}

void setMessageBoxAnswerer(MessageBoxAnswerer replacement) { answerer() = std::move(replacement); }

}  // namespace kestrix::dialogs
