#include "src/app/Toast.h"

#include <wx/log.h>
#include <wx/notifmsg.h>

#include "src/log/Log.h"

namespace kestrix {
namespace {

Toast::Shower& shower() {
    static Toast::Shower instance;
    return instance;
}

}  // namespace

void Toast::show(const std::string& message) {
    if (shower()) {
        shower()(message);
        return;
    }
    wxNotificationMessage notification(wxString(), wxString::FromUTF8(message), nullptr,
                                       wxICON_INFORMATION);
    // Without a notification service the toolkit would report the failure in
    // a modal log window; a lost notice is only worth a log line.
    wxLogNull quiet;
    if (!notification.Show()) {
        LOG_ERROR("Toast.show error=the desktop did not take the notification");
    }
}

void Toast::setShower(Shower replacement) {
    shower() = std::move(replacement);
}

}  // namespace kestrix
