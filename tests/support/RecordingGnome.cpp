/*
 * Keeps settings in two maps whose keys are a schema and a key name joined by a space: one holds
 * the defaults, the other starts as a copy and takes the changes. Reads and writes are all or
 * nothing, and they fail while GNOME is marked absent. One mutex guards the maps, the flags and
 * the record of writes.
 */
#include "tests/support/RecordingGnome.h"

namespace kestrix::test {

// `values_` copies `defaults_`, which works because the class declares `defaults_` first.
RecordingGnome::RecordingGnome()
    // As gsettings-desktop-schemas gives them.
    : defaults_{{"org.gnome.system.proxy mode", "'none'"},
                {"org.gnome.system.proxy ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"},
                {"org.gnome.system.proxy.http host", "''"},
                {"org.gnome.system.proxy.http port", "8080"},
                {"org.gnome.system.proxy.http use-authentication", "false"},
                {"org.gnome.system.proxy.https host", "''"},
                {"org.gnome.system.proxy.https port", "0"},
                {"org.gnome.system.proxy.ftp host", "''"},
                {"org.gnome.system.proxy.ftp port", "0"},
                {"org.gnome.system.proxy.socks host", "''"},
                {"org.gnome.system.proxy.socks port", "0"}},
      values_(defaults_) {}

std::shared_ptr<RecordingGnome> RecordingGnome::absent() {
    auto gnome = std::make_shared<RecordingGnome>();
    // No lock is needed, as nobody else holds the object yet.
    gnome->present_ = false;
    return gnome;
}

void RecordingGnome::hold(const Values& values) {
    std::lock_guard lock(mutex_);
    // Unlike write(), this neither records anything nor checks the keys against the defaults.
    for (const auto& [key, value] : values) {
        values_[key] = value;
    }
}

std::string RecordingGnome::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto found = values_.find(key);
    return found == values_.end() ? "" : found->second;
}

void RecordingGnome::refuseWrites(bool refused) {
    std::lock_guard lock(mutex_);
    refused_ = refused;
}

std::vector<GnomeSettings::Values> RecordingGnome::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

void RecordingGnome::clear() {
    std::lock_guard lock(mutex_);
    writes_.clear();
}

std::optional<GnomeSettings::Values> RecordingGnome::read(const std::vector<std::string>& keys) {
    std::lock_guard lock(mutex_);
    Values found;
    for (const std::string& key : keys) {
        const auto value = values_.find(key);
        // One unknown key voids the whole answer, so a caller never gets a partial list.
        if (!present_ || value == values_.end()) {
            return std::nullopt;
        }
        found.emplace_back(key, value->second);
    }
    return found;
}

std::optional<GnomeSettings::Values> RecordingGnome::defaults(
    const std::vector<std::string>& keys) {
    std::lock_guard lock(mutex_);
    Values found;
    for (const std::string& key : keys) {
        const auto value = defaults_.find(key);
        if (!present_ || value == defaults_.end()) {
            return std::nullopt;
        }
        found.emplace_back(key, value->second);
    }
    return found;
}

bool RecordingGnome::write(const Values& values) {
    std::lock_guard lock(mutex_);
    // Recorded before the checks, so that refused attempts show up in writes() too.
    writes_.push_back(values);
    if (!present_ || refused_) {
        return false;
    }
    // Every key is checked before the first is stored: a known key followed by an unknown one
    // returns false and leaves the known key's value as it was.
    for (const auto& [key, value] : values) {
        if (!defaults_.count(key)) {
            return false;
        }
    }
    for (const auto& [key, value] : values) {
        values_[key] = value;
    }
    return true;
}

}  // namespace kestrix::test
