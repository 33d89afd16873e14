#pragma once

// The one way back from a worker to the UI thread. A target registers itself
// when it is built and unregisters in its destructor; a worker posts to a
// target through here, and a result for a target that is gone is dropped.
// One mutex guards the table and every hand-over, so a target's destructor
// never races a post to it.
//
// Workers name their target by the id it got at registration, never by its
// address: a new target may be built where a destroyed one was, and a late
// result for the old one must not reach it.

#include <cstdint>
#include <mutex>

#include "src/api/ApiEvent.h"

namespace kestrix {

// A registration; 0 is never given out and names no target.
using TargetId = std::uint64_t;

// Where results go. Windows and the tray icon use WxEventTarget; tests capture.
class EventTarget {
public:
    virtual ~EventTarget() = default;
    // Called with the registry's lock held, on the worker's thread: must
    // only hand the event over (for example to the toolkit's queue).
    virtual void deliver(const ApiEvent& event) = 0;

    // The id of this target's registration, 0 while it is not registered.
    // Read it on the thread that registered the target.
    TargetId registrationId() const { return registrationId_; }

private:
    friend class EventRegistry;
    TargetId registrationId_ = 0;
};

class EventRegistry {
public:
    // Gives `target` a new id, never given before in this process.
    static void add(EventTarget* target);
    static void remove(EventTarget* target);
    // Hands `event` to the target registered as `id` if it still is; false
    // if dropped.
    static bool post(TargetId id, const ApiEvent& event);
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
