#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/BuildPaths.h"
#include "tests/support/Display.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TempHome.h"

namespace kestrix {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempDir;
using test::waitFor;

const std::string kClient = std::string(test::paths::binaryDir) + "/kestrix-client";

// The client on its own display and session bus, with HOME and the resource
// base in temporary folders.
class ClientWindow : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy_file(fs::path(test::paths::sourceDir) / "deploy.json",
                      resources.path() / "deploy.json");
        fs::create_directories(resources.path() / "linux");
        ::chmod(runtime.path().c_str(), 0700);
        ASSERT_NO_THROW(
            bus = test::startSessionBus(runtime.path() / "bus", runtime.path() / "bus.log"));
    }

    std::unique_ptr<ChildProcess> startClient() {
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{kClient},
            std::map<std::string, std::string>{
                {"DISPLAY", display.name()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime.path() / "bus").string()},
                {"XDG_RUNTIME_DIR", runtime.path().string()},
                {"HOME", home.path().string()},
                {"LANG", "en_US.UTF-8"},
                {"LC_ALL", "en_US.UTF-8"},
                {"KESTRIX_RESOURCE_BASE", resources.path().string()},
                // Whatever listens on the development port of
                // this machine, start-up's request fails at once.
                {"KESTRIX_BASE_API", "https://127.0.0.1:1/v2"}},
            (home.path() / "client.out").string());
    }

    // Returns an empty string if no such window appears within 20 seconds, so callers check the
    // result before using it.
    std::string waitForWindow(const std::string& title) {
        std::string window;
        waitFor([&] { return !(window = display.findWindow(title)).empty(); }, 20s);
        return window;
    }

    test::XvfbDisplay display;
    TempDir runtime;  // XDG_RUNTIME_DIR and the bus socket
    std::unique_ptr<ChildProcess> bus;
    TempDir home;
    TempDir resources;
};

TEST_F(ClientWindow, ShowsKestrixFrameOf300By500WithHiddenFolderAndLog) {
    auto client = startClient();
    const std::string window = waitForWindow("Kestrix");
    ASSERT_FALSE(window.empty()) << test::readFile(home.path() / "client.out");
    EXPECT_EQ(display.geometry(window), "300x500");

    const fs::path hidden = home.path() / ".Kestrix";
    struct stat info {};
    ASSERT_EQ(::stat(hidden.c_str(), &info), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: 0700 gives the
    // owner full access and others none.
    EXPECT_EQ(info.st_mode & 0777, 0700);
    EXPECT_TRUE(fs::exists(hidden / "logs" / "Kestrix.log"));
    EXPECT_TRUE(client->running());
}

TEST_F(ClientWindow, SecondInstanceIsRefusedWithWarningAndFirstKeepsRunning) {
    auto first = startClient();
    ASSERT_FALSE(waitForWindow("Kestrix").empty());

    auto second = startClient();
    const std::string warning = waitForWindow("Warning");
    ASSERT_FALSE(warning.empty()) << test::readFile(home.path() / "client.out");
    // The warning waits for an answer; Return closes it, and the second client then ends normally
    // with status 0.
    display.pressKey(warning, "Return");
    EXPECT_EQ(second->wait(10s), 0);
    EXPECT_TRUE(first->running());
}

}  // namespace
}  // namespace kestrix
