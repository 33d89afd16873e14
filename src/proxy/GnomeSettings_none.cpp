/*
 * Where there is no GNOME, each read gives nothing and each write fails, so a caller such as
 * LinuxProxy's readGnome sees the desktop as absent and records nothing for it.
 */
#include "src/proxy/GnomeSettings.h"

// Windows and macOS: no GNOME.

namespace kestrix {
namespace {

class NoGnomeSettings final : public GnomeSettings {
public:
    std::optional<Values> read(const std::vector<std::string>&) override { return std::nullopt; }
    std::optional<Values> defaults(const std::vector<std::string>&) override {
        return std::nullopt;
    }
    bool write(const Values&) override { return false; }
};

}  // namespace

std::shared_ptr<GnomeSettings> GnomeSettings::platformDefault() {
    return std::make_shared<NoGnomeSettings>();
}

}  // namespace kestrix
