/*
 * Records each command and answers it from scripted rules, with one mutex over rules, programs and
 * calls.
 */
#include "tests/support/RecordingRunner.h"

#include <algorithm>

namespace kestrix::test {

void RecordingRunner::answer(Argv prefix, CommandResult result) {
    std::lock_guard lock(mutex_);
    rules_.emplace_back(std::move(prefix), std::move(result));
}

void RecordingRunner::install(const std::string& program) {
    std::lock_guard lock(mutex_);
    installed_.insert(program);
}

Argv::size_type RecordingRunner::count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
}

std::vector<Argv> RecordingRunner::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<Argv> RecordingRunner::callsOf(const std::string& program) const {
    std::vector<Argv> selected;
    // calls() takes the lock and returns a copy; holding `mutex_` here as well would deadlock,
    // since it is not recursive.
    for (const auto& call : calls()) {
        if (!call.empty() && call[0] == program) {
            selected.push_back(call);
        }
    }
    return selected;
}

void RecordingRunner::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

CommandResult RecordingRunner::run(const Argv& argv) {
    std::lock_guard lock(mutex_);
    calls_.push_back(argv);
    // Newest rule first: after rules for {"ip"} and then {"ip", "link"}, `ip link show` gets the
    // second result and `ip route` the first.
    for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
        const Argv& prefix = rule->first;
        // The size check keeps std::equal from reading past the end of a shorter `argv`.
        if (prefix.size() <= argv.size() &&
            std::equal(prefix.begin(), prefix.end(), argv.begin())) {
            return rule->second;
        }
    }
    return {0, ""};
}

bool RecordingRunner::isInstalled(const std::string& program) {
    std::lock_guard lock(mutex_);
    return installed_.count(program) > 0;
}

}  // namespace kestrix::test
