#include "src/api/EventRegistry.h"

namespace kestrix {
namespace {

// Never destroyed: workers may still post while the process ends.
struct Table {
    std::mutex mutex;
    std::unordered_set<EventTarget*> targets;
};

Table& table() {
    static auto* instance = new Table;
    return *instance;
}

}  // namespace

void EventRegistry::add(EventTarget* target) {
    std::lock_guard lock(table().mutex);
    table().targets.insert(target);
}

void EventRegistry::remove(EventTarget* target) {
    std::lock_guard lock(table().mutex);
    table().targets.erase(target);
}

bool EventRegistry::post(EventTarget* target, const ApiEvent& event) {
    std::lock_guard lock(table().mutex);
    if (!table().targets.count(target)) {
        return false;
    }
    target->deliver(event);
    return true;
}

WxEventTarget::WxEventTarget(wxEvtHandler* handler) : handler_(handler) {
    EventRegistry::add(this);
}

WxEventTarget::~WxEventTarget() { EventRegistry::remove(this); }

void WxEventTarget::deliver(const ApiEvent& event) { handler_->QueueEvent(event.Clone()); }

}  // namespace kestrix
