#pragma once

// How a notification reaches the desktop on this system, behind Toast:
// DesktopNotification_linux.cpp asks the desktop's notification service on
// the session bus without waiting for it; DesktopNotification_other.cpp shows
// the toolkit's notification, which Windows and macOS take at once.
//
// Threads: UI thread only; `done` runs on it too, once, after a bounded time
// at most (on some systems before send returns).

#include <functional>
#include <string>

namespace kestrix {

// `done` hears whether the desktop showed the notification, and if not, why.
using NotificationDone = std::function<void(bool shown, const std::string& problem)>;

void sendDesktopNotification(const std::string& message, NotificationDone done);

}  // namespace kestrix
