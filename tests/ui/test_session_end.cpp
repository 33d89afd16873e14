// The end of a Windows desktop session, on the recorded WinINet layer: the
// two messages as wx hands them to the application, on the client's handlers
// (bindSessionEnd). The question must change nothing and veto nothing; the
// end itself must put the user's LAN settings back before the process goes.

#include <gtest/gtest.h>
#include <wx/event.h>
#include <wx/init.h>

#include <filesystem>

#include "src/app/run.h"
#include "src/proxy/ProxyClient.h"
#include "src/proxy/ProxyFactory.h"
#include "src/winProxy/WinInetRecorder.h"
#include "tests/support/RecordingRunner.h"
#include "tests/support/TempHome.h"

namespace kestrix {
namespace {
namespace fs = std::filesystem;

TEST(SessionEnd, QuestionChangesNothingAndTheEndPutsTheUsersLanSettingsBackBeforeEnding) {
    wxInitializer toolkit;
    test::SettingsFixture settings(platform::OsKind::Windows);
    settings.setup();
    // No git here: the LAN settings are the part to watch.
    test::RunnerScope runner(std::make_shared<test::RecordingRunner>());
    ProxyClient::reset();
    wininet::clearRecordedCalls();
    const wininet::LanSettings users{1 | 2, u"proxy.corp.example:8080", u"<local>", std::nullopt};
    wininet::setLanSettings(users);
    ProxyClient::open("127.0.0.1", 10802);
    ASSERT_EQ(wininet::lanSettings().server, u"127.0.0.1:10802");

    wxEvtHandler app;
    int ended = 0;
    bindSessionEnd(app, [&] {
        // The process goes here: the user's settings must be back already.
        EXPECT_EQ(wininet::lanSettings(), users);
        ++ended;
    });

    wxCloseEvent question(wxEVT_QUERY_END_SESSION);
    question.SetCanVeto(true);
    const std::size_t callsBefore = wininet::recordedCalls().size();
    EXPECT_TRUE(app.ProcessEvent(question));
    EXPECT_FALSE(question.GetVeto());
    EXPECT_EQ(wininet::recordedCalls().size(), callsBefore)
        << "the question changed the LAN settings";
    EXPECT_EQ(ended, 0);

    wxCloseEvent end(wxEVT_END_SESSION);
    end.SetCanVeto(false);
    EXPECT_TRUE(app.ProcessEvent(end));
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(wininet::lanSettings(), users);
    EXPECT_FALSE(fs::exists(ProxyFactory::memoryFile()));

    ProxyClient::reset();
    wininet::clearRecordedCalls();
}

}  // namespace
}  // namespace kestrix
