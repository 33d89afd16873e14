#pragma once

// GNOME's settings for tests: values held in memory, with the schemas'
// defaults of org.gnome.system.proxy and its children, and every write
// recorded instead of reaching the desktop.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/proxy/GnomeSettings.h"

namespace kestrix::test {

class RecordingGnome final : public GnomeSettings {
public:
    // GNOME present, every key at its default.
    RecordingGnome();

    // GNOME absent: reads answer nothing and writes fail.
    static std::shared_ptr<RecordingGnome> absent();

    // Sets keys as the user would; the others keep their values.
    void hold(const Values& values);
    // The value of one key now.
    std::string value(const std::string& key) const;
    // Later writes are refused (false, nothing changes) while `refused`.
    void refuseWrites(bool refused);

    // Every write that was taken or refused, in order.
    std::vector<Values> writes() const;
    void clear();

    std::optional<Values> read(const std::vector<std::string>& keys) override;
    std::optional<Values> defaults(const std::vector<std::string>& keys) override;
    bool write(const Values& values) override;

private:
    mutable std::mutex mutex_;
    bool present_ = true;
    bool refused_ = false;
    std::map<std::string, std::string> defaults_;
    std::map<std::string, std::string> values_;
    std::vector<Values> writes_;
};

// Puts `settings` in force for the life of the object, then the previous one.
class GnomeScope {
public:
    explicit GnomeScope(std::shared_ptr<GnomeSettings> settings)
        : previous_(GnomeSettings::set(std::move(settings))) {}
    ~GnomeScope() { GnomeSettings::set(previous_); }
    GnomeScope(const GnomeScope&) = delete;
    GnomeScope& operator=(const GnomeScope&) = delete;

private:
    std::shared_ptr<GnomeSettings> previous_;
};

}  // namespace kestrix::test
