#include "src/app/TaskBarIcon.h"

#include <wx/bitmap.h>
#include <wx/bmpbndl.h>

#include "src/settings/Settings.h"

namespace kestrix {

TaskBarIcon::TaskBarIcon() {
    const wxBitmap icon(wxString(Settings::VPN_ICON_PATH.native()), wxBITMAP_TYPE_PNG);
    SetIcon(wxBitmapBundle::FromBitmap(icon), wxString::FromUTF8(Settings::VPN_NAME));
}

void TaskBarIcon::setup() {}

}  // namespace kestrix
