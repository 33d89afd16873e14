#pragma once

// Test fixtures: a temporary folder, environment variables set for one test,
// a clock that moves only when told, and Settings built for any platform.

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "src/platform/Platform.h"
#include "src/settings/Clock.h"

namespace kestrix::test {

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, clears) environment variables and puts the old
// values back when it goes.
class EnvGuard {
public:
    EnvGuard() = default;
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    void set(const std::string& name, const std::optional<std::string>& value);

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

class ManualClock final : public Clock {
public:
    explicit ManualClock(time_point start = std::chrono::system_clock::now()) : now_(start) {}
    time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // Sleeping moves the clock on at once, so waits cost no real time.
    void sleepFor(std::chrono::milliseconds duration) const override {
        std::lock_guard lock(mutex_);
        now_ += duration;
    }
    void advance(std::chrono::system_clock::duration by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }
    void set(time_point at) {
        std::lock_guard lock(mutex_);
        now_ = at;
    }

private:
    mutable std::mutex mutex_;
    mutable time_point now_;
};

// Settings set up for `os` with HOME in a temporary folder, the resource base
// in another and the development keys; the locale variables as given. Puts
// Settings back to its initial state when it goes.
class SettingsFixture {
public:
    explicit SettingsFixture(platform::OsKind os = platform::currentOs(),
                             std::optional<std::string> lang = std::nullopt);
    ~SettingsFixture();
    void setup();  // Settings::setup() with this fixture's profile
    const std::filesystem::path& home() const { return home_.path(); }
    const std::filesystem::path& resources() const { return resources_.path(); }
    std::filesystem::path hiddenFolder() const { return home() / ".Kestrix"; }

private:
    TempDir home_;
    TempDir resources_;
    EnvGuard env_;
    platform::OsKind os_;
};

// Development keys for tests (16, 16 and 9 characters).
inline constexpr const char* kTestCommonKey = "0123456789abcdef";
inline constexpr const char* kTestCoreKey = "fedcba9876543210";
inline constexpr const char* kTestAccessKey = "acc-key-9";

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& content);

}  // namespace kestrix::test
