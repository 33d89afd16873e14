// The settings file (.Kestrix/settings.json) as the start-up reads it: a
// file that is not a JSON object gives the defaults, any other record is
// taken, and the texts and the stored node work from there.

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/settings/Settings.h"
#include "tests/support/TempHome.h"

using namespace kestrix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static test::SettingsFixture* fixture = [] {
        spdlog::set_level(spdlog::level::off);
        auto* settings = new test::SettingsFixture(platform::OsKind::Linux);
        // No service: the start-up's configuration request fails at once.
        Settings::deploy.base_api = "http://127.0.0.1:9/v2";
        settings->setup();
        return settings;
    }();
    test::writeFile(fixture->hiddenFolder() / "settings.json",
                    std::string(reinterpret_cast<const char*>(data), size));
    fixture->setup();
    if (!Settings::settings.is_object() || !Settings::settings.contains("language") ||
        Settings::language() == nullptr) {
        std::abort();
    }
    Settings::get_text("update_latest");
    try {
        // The node choice stores its id into the record read here.
        Settings::setNode(7);
    } catch (const std::exception&) {
        // The file could not be written: the choice stays for this run.
    }
    return 0;
}
