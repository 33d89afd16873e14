// The memory files of the proxy setters, .Kestrix/git-proxy.json and
// .Kestrix/system-proxy.json, as a crash or another program may have left
// them: switching off reads the file and puts the user's values back, and
// switching on reads it again; both run in full whatever the file holds.
// The tools (git, the KDE tools) and GNOME's settings are scripted. The
// first byte picks the file; the rest is its content.

#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <string>

#include "src/git/Git.h"
#include "src/proxy/LinuxProxy.h"
#include "src/settings/Settings.h"
#include "tests/support/RecordingGnome.h"
#include "tests/support/RecordingRunner.h"
#include "tests/support/TempHome.h"

using namespace kestrix;

namespace {

struct Desktop {
    Desktop() : settings(platform::OsKind::Linux), scope(runner), gnomeScope(gnome) {
        spdlog::set_level(spdlog::level::off);
        Settings::deploy.base_api = "http://127.0.0.1:9/v2";
        settings.setup();
        runner->answer({"git", "--version"}, {0, "git version 2.39.5\n"});
        runner->answer({"git", "config", "--global", "--get-regexp"},
                       {0, "http.proxy http://127.0.0.1:10802\nhttps.proxy http://proxy.test:3128\n"});
        gnome->hold({{"org.gnome.system.proxy mode", "'manual'"},
                     {"org.gnome.system.proxy ignore-hosts", "['localhost']"},
                     {"org.gnome.system.proxy.socks host", "'127.0.0.1'"},
                     {"org.gnome.system.proxy.socks port", "10802"}});
        runner->install("kwriteconfig5");
        runner->answer({"kreadconfig5"}, {0, "1\n"});
    }
    test::SettingsFixture settings;
    std::shared_ptr<test::RecordingRunner> runner = std::make_shared<test::RecordingRunner>();
    test::RunnerScope scope;
    std::shared_ptr<test::RecordingGnome> gnome = std::make_shared<test::RecordingGnome>();
    test::GnomeScope gnomeScope;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Desktop desktop;
    if (size == 0) {
        return 0;
    }
    const std::string content(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0) {
        test::writeFile(Git::memoryFile(), content);
        Git::unsetProxy();
        test::writeFile(Git::memoryFile(), content);
        Git::setProxy(10803);
    } else {
        const auto file = desktop.settings.hiddenFolder() / "system-proxy.json";
        test::writeFile(file, content);
        LinuxProxy(file).close();
        test::writeFile(file, content);
        LinuxProxy(file).open("127.0.0.1", 10802, "localhost;127.*;10.0.*;example.test");
    }
    desktop.runner->clear();
    desktop.gnome->clear();
    return 0;
}
