#pragma once

// The one way back from a worker to the UI thread. A target registers itself
// when it is built and unregisters in its destructor; a worker posts to a
// target through here, and a result for a target that is gone is dropped.
// One mutex guards the table and every hand-over, so a target's destructor
// never races a post to it.

#include <mutex>
#include <unordered_set>

#include "src/api/ApiEvent.h"

namespace kestrix {

// Where results go. Windows and the tray icon use WxEventTarget; tests capture.
class EventTarget {
public:
    virtual ~EventTarget() = default;
    // Called with the registry's lock held, on the worker's thread: must
    // only hand the event over (for example to the toolkit's queue).
    virtual void deliver(const ApiEvent& event) = 0;
};

class EventRegistry {
public:
    static void add(EventTarget* target);
    static void remove(EventTarget* target);
    // Hands `event` to `target` if it is still registered; false if dropped.
    static bool post(EventTarget* target, const ApiEvent& event);
};

// Registers for its lifetime and forwards events to a wx handler's queue
// (thread-safe; the handler runs later on the UI thread). Make it a member
// of the window it forwards to, so it goes before the window does.
class WxEventTarget final : public EventTarget {
public:
    explicit WxEventTarget(wxEvtHandler* handler);
    ~WxEventTarget() override;
    WxEventTarget(const WxEventTarget&) = delete;
    WxEventTarget& operator=(const WxEventTarget&) = delete;
    void deliver(const ApiEvent& event) override;

private:
    wxEvtHandler* handler_;
};

}  // namespace kestrix
