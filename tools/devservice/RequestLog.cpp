/*
 * Keeps a bounded first-in, first-out list of requests behind one mutex and renders it as JSON on
 * demand.
 */
#include "tools/devservice/RequestLog.h"

namespace kestrix::devservice {

void RequestLog::add(LoggedRequest entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    // An add brings one entry, so dropping one is enough: at 10,001 the oldest goes and 10,000
    // remain.
    if (entries_.size() > kMaxEntries) {
        entries_.pop_front();
    }
}

nlohmann::ordered_json RequestLog::toJson() const {
    std::lock_guard lock(mutex_);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const LoggedRequest& entry : entries_) {
        list.push_back({{"method", entry.method},
                        {"path", entry.path},
                        {"query", entry.query},
                        {"body", entry.body},
                        {"host", entry.host}});
    }
    return {{"requests", std::move(list)}};
}

void RequestLog::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

}  // namespace kestrix::devservice
