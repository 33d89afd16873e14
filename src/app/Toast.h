#pragma once

// A desktop notification: handed to the desktop at once, then left to it.
// Nothing waits for it; the desktop's answer comes later. A notification
// that the desktop did not show (it refused, or did not answer in time) is
// logged and told to the listener, which the tray icon is: it puts the
// message in its tooltip.
//
// Threads: UI thread only; the listener is called on it too.

#include <functional>
#include <string>

namespace kestrix {

class Toast {
public:
    Toast() = delete;

    static void show(const std::string& message);

    // Hears, for each notification, whether the desktop showed it: after a
    // few seconds at most, and on some systems before show() returns. An
    // empty function: nobody listens.
    using Listener = std::function<void(const std::string& message, bool shown)>;
    static void setListener(Listener listener);

    // Replaces the desktop notification, for tests: it returns whether the
    // desktop showed it. An empty function puts the desktop back.
    using Shower = std::function<bool(const std::string& message)>;
    static void setShower(Shower shower);
};

}  // namespace kestrix
