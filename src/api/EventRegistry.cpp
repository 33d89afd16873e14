/*
 * Keeps the table from registration ids to live targets and delivers worker events through it.
 * Adding, removing and posting share one mutex.
 */
#include "src/api/EventRegistry.h"

#include <unordered_map>

namespace kestrix {
namespace {

// Never destroyed: workers may still post while the process ends.
struct Table {
    std::mutex mutex;
    // Incremented before use, so the first id is 1 and 0 stays free.
    TargetId lastId = 0;
    std::unordered_map<TargetId, EventTarget*> targets;
};

Table& table() {
    static auto* instance = new Table;
    return *instance;
}

}  // namespace

void EventRegistry::add(EventTarget* target) {
    std::lock_guard lock(table().mutex);
    target->registrationId_ = ++table().lastId;
    table().targets.emplace(target->registrationId_, target);
}

void EventRegistry::remove(EventTarget* target) {
    std::lock_guard lock(table().mutex);
    table().targets.erase(target->registrationId_);
    target->registrationId_ = 0;
}

bool EventRegistry::post(TargetId id, const ApiEvent& event) {
    std::lock_guard lock(table().mutex);
    const auto it = table().targets.find(id);
    if (it == table().targets.end()) {
        return false;
    }
    // Still under the lock, so remove waits for a running delivery; a deliver that called the
    // registry would deadlock.
    it->second->deliver(event);
    return true;
}

WxEventTarget::WxEventTarget(wxEvtHandler* handler) : handler_(handler) {
    EventRegistry::add(this);
}

WxEventTarget::~WxEventTarget() { EventRegistry::remove(this); }

// QueueEvent takes ownership of a heap event, hence the clone.
void WxEventTarget::deliver(const ApiEvent& event) { handler_->QueueEvent(event.Clone()); }

}  // namespace kestrix
