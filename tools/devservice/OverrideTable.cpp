/*
 * Reads a scripted answer from a control request and keeps it in a queue shared by the request
 * threads. fromJson() checks ranges before anything is stored, so take() can hand out entries
 * unchecked. The mutex covers both the search and the use count, so two requests cannot take the
 * same last use.
 */
#include "tools/devservice/OverrideTable.h"

#include <algorithm>

#include "tools/devservice/RequestBody.h"

namespace kestrix::devservice {

Override Override::fromJson(const std::string& bodyText) {
    const RequestBody body(bodyText);
    Override entry;
    entry.path = body.text("path");
    if (entry.path.empty() || entry.path[0] != '/') {
        throw BadRequest("\"path\" must begin with \"/\"");
    }
    if (auto code = body.optionalInteger("code")) {
        entry.code = static_cast<int>(*code);
    }
    entry.message = body.optionalText("message").value_or("");
    if (auto status = body.optionalInteger("http_status")) {
        if (*status < 100 || *status > 599) {
            throw BadRequest("\"http_status\" must lie between 100 and 599");
        }
        entry.httpStatus = static_cast<int>(*status);
    }
    // Stays optional, unlike the message: delaysOnly() looks at presence, so a body that is set
    // but empty still replaces the real answer.
    entry.body = body.optionalText("body");
    if (auto delay = body.optionalInteger("delay_ms")) {
        if (*delay < 0 || *delay > OverrideTable::kMaxDelay.count()) {
            throw BadRequest("\"delay_ms\" must lie between 0 and " +
                             std::to_string(OverrideTable::kMaxDelay.count()));
        }
        entry.delay = std::chrono::milliseconds(*delay);
    }
    entry.drop = body.optionalBool("drop").value_or(false);
    const auto times = body.optionalInteger("times").value_or(0);
    if (times < 0) {
        throw BadRequest("\"times\" must not be negative");
    }
    // The cap makes the count fit an int: 5,000,000 becomes 1,000,000.
    entry.times = static_cast<int>(std::min<std::int64_t>(times, 1'000'000));
    return entry;
}

void OverrideTable::add(Override entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
}

std::optional<Override> OverrideTable::take(const std::string& path) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Override& o) { return o.path == path; });
    if (it == entries_.end()) {
        return std::nullopt;
    }
    // Copied first, because erase() invalidates the iterator. With times 2 the first take leaves 1
    // and the second removes the entry; with times 0 it stays and hides later entries for the same
    // path.
    Override chosen = *it;
    if (it->times > 0 && --it->times == 0) {
        entries_.erase(it);
    }
    return chosen;
}

void OverrideTable::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

}  // namespace kestrix::devservice
