#include <wx/log.h>
#include <wx/notifmsg.h>

#include "src/app/DesktopNotification.h"

namespace kestrix {

// Windows and macOS hand the notification to the system and return.
void sendDesktopNotification(const std::string& message, NotificationDone done) {
    wxNotificationMessage notification(wxString(), wxString::FromUTF8(message), nullptr,
                                       wxICON_INFORMATION);
    // Without a notification service the toolkit would report the failure in
    // a modal log window; a lost notice is only worth a log line.
    wxLogNull quiet;
    if (notification.Show()) {
        done(true, {});
    } else {
        done(false, "the desktop did not take the notification");
    }
}

}  // namespace kestrix
