// The main of every in-process toolkit test program.

#include "tests/ui/WxTest.h"

#include <gtest/gtest.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <sys/stat.h>

#include "tests/support/Display.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TempHome.h"

// The program opens a display and a session bus of its own, so that the
// toolkit and the tray meet neither the desktop nor the services of the
// machine it runs on; listing the tests needs neither.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<kestrix::test::XvfbDisplay> display;
    std::unique_ptr<kestrix::test::TempDir> busFolder;
    std::unique_ptr<kestrix::test::ChildProcess> bus;
    if (!::testing::GTEST_FLAG(list_tests)) {
        display = std::make_unique<kestrix::test::XvfbDisplay>();
        setenv("DISPLAY", display->name().c_str(), 1);
        busFolder = std::make_unique<kestrix::test::TempDir>();
        ::chmod(busFolder->path().c_str(), 0700);
        const auto socket = busFolder->path() / "bus";
        bus = kestrix::test::startSessionBus(socket, busFolder->path() / "bus.log");
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
        wxApp::SetInstance(new wxApp);
        if (!wxEntryStart(argc, argv)) {
            std::fprintf(stderr, "cannot open the display %s\n", display->name().c_str());
            return 1;
        }
        wxImage::AddHandler(new wxPNGHandler);
        delete wxLog::SetActiveTarget(new wxLogStderr);  // no modal log windows
        // A failed toolkit check fails the test instead of opening a dialog.
        wxSetAssertHandler([](const wxString& file, int line, const wxString&, const wxString& cond,
                              const wxString& msg) {
            ADD_FAILURE_AT(file.utf8_string().c_str(), line)
                << "wx assertion " << cond.utf8_string() << ": " << msg.utf8_string();
        });
    }
    const int status = RUN_ALL_TESTS();
    if (display) {
        wxEntryCleanup();
    }
    return status;
}
