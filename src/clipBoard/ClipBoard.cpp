#include "src/clipBoard/ClipBoard.h"

#include <wx/clipbrd.h>
#include <wx/dataobj.h>

#include "src/log/Log.h"

namespace kestrix {

bool ClipBoard::setClipboardData(const std::string& text) {
    wxClipboardLocker locker;
    if (!locker) {
        LOG_ERROR("ClipBoard.setClipboardData error=the clipboard cannot be opened");
        return false;
    }
    // The clipboard takes ownership of the data object.
    if (!wxTheClipboard->SetData(new wxTextDataObject(wxString::FromUTF8(text)))) {
        LOG_ERROR("ClipBoard.setClipboardData error=the clipboard did not take the text");
        return false;
    }
    // Hands the text to the desktop's clipboard keeper where there is one, so
    // it outlives the client.
    wxTheClipboard->Flush();
    return true;
}

}  // namespace kestrix
