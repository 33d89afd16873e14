#include "src/app/run.h"

#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/snglinst.h>
#include <wx/utils.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>

#include "src/app/Dialogs.h"
#include "src/app/RootWindow.h"
#include "src/guardian/Guardian.h"
#include "src/log/Log.h"
#include "src/platform/Platform.h"
#include "src/server/ExitSignals.h"
#include "src/server/Server.h"
#include "src/settings/Settings.h"
#include "src/settings/Startup.h"

namespace kestrix {
namespace {

class KestrixApp : public wxApp {
public:
    bool OnInit() override {
        wxImage::AddHandler(new wxPNGHandler);
        bindSessionEnd(*this, [] { endProcess(0); });
        // A failed toolkit check is logged; it never stops the user with a dialog.
        wxSetAssertHandler([](const wxString& file, int line, const wxString& func,
                              const wxString& cond, const wxString& msg) {
            LOG_ERROR("wx assertion " + cond.utf8_string() + " in " + func.utf8_string() + " (" +
                      file.utf8_string() + ":" + std::to_string(line) + "): " +
                      msg.utf8_string());
        });
        return true;
    }
};

// Counts the modal dialogs on screen. A native message box runs a loop of its
// own that ExitMainLoop does not end, so an exit asked for while one is open
// ends the process itself once the proxies are given back.
class ModalDialogs : public wxModalDialogHook {
public:
    int open = 0;

protected:
    int Enter(wxDialog*) override {
        ++open;
        return wxID_NONE;
    }
    void Exit(wxDialog*) override { --open; }
};
ModalDialogs modalDialogs;

// SIGTERM, SIGINT and SIGHUP arrive on the signal watcher's thread and are
// handed to the main loop, which runs the exit path there as the tray's exit
// does. wxTheApp is reached only while the main loop may still run; a request
// after that is dropped, as the process is ending anyway.
std::mutex appMutex;
constexpr int kSecondInstanceGraceMs = 3000;
bool mainLoopAhead = false;

void requestExit() {
    std::lock_guard lock(appMutex);
    if (mainLoopAhead) {
        wxTheApp->CallAfter([] {
            Server::exit();
            if (modalDialogs.open > 0) {
                endProcess(0);
            }
            wxTheApp->ExitMainLoop();
        });
    }
}

}  // namespace

void bindSessionEnd(wxEvtHandler& app, std::function<void()> endTheProcess) {
    // Handled here, not by wx's own handlers, which would close the login
    // window and could veto the end.
    app.Bind(wxEVT_QUERY_END_SESSION, [](wxCloseEvent& event) {
        LOG_INFO("run: the desktop session is asked to end");
        event.Veto(false);
    });
    app.Bind(wxEVT_END_SESSION, [endTheProcess = std::move(endTheProcess)](wxCloseEvent&) {
        LOG_INFO("run: the desktop session ends");
        try {
            Server::exit();
        } catch (const std::exception& e) {
            LOG_ERROR(std::string("run: the session's end: ") + e.what());
        }
        endTheProcess();
    });
}

int run() {
    try {
        earlyInitialisation(DeploySettings::load(resourceBase(), platform::getEnvironment));
    } catch (const DeploySettingError& e) {
        std::cerr << "Kestrix: " << e.what() << std::endl;
        return 2;
    } catch (const platform::UnsafeFolderError& e) {
        // The hidden folder or its log folder is a link or someone else's.
        std::cerr << "Kestrix: " << e.what() << std::endl;
        return 3;
    } catch (const std::system_error& e) {
        // The hidden folder or its log folder cannot be made.
        std::cerr << "Kestrix: " << e.what() << std::endl;
        return 3;
    }

    Settings::setup();

    wxApp::SetInstance(new KestrixApp);
    int argc = 1;
    char programName[] = "kestrix-client";
    char* argv[] = {programName, nullptr};
    if (!wxEntryStart(argc, argv)) {
        std::cerr << "Kestrix: the window system cannot be opened" << std::endl;
        return 1;
    }
    wxTheApp->SetUseBestVisual(true);
    wxTheApp->CallOnInit();
    modalDialogs.Register();

    int status = 0;
    {
        // On Windows the name is a mutex; elsewhere a lock file in the hidden folder.
        auto makeChecker = [] {
            return std::make_unique<wxSingleInstanceChecker>(
                wxString::FromUTF8(Settings::VPN_NAME),
                wxString(Settings::VPN_CONFIG_DIR.native()));
        };
        auto checker = makeChecker();
        // An update's installer starts the new client while the old one is
        // still ending: give it a moment before refusing.
        for (int waited = 0; Settings::profile.refusesSecondInstance &&
                             checker->IsAnotherRunning() && waited < kSecondInstanceGraceMs;
             waited += 100) {
            checker.reset();
            wxMilliSleep(100);
            checker = makeChecker();
        }
        if (Settings::profile.refusesSecondInstance && checker->IsAnotherRunning()) {
            dialogs::messageBox(Settings::get_text("warning_running"),
                                Settings::get_text("warning"), wxOK | wxICON_WARNING);
        } else {
            {
                std::lock_guard lock(appMutex);
                mainLoopAhead = true;
            }
            watchExitSignals(requestExit);
            // A second copy touches nothing: only the first instance clears
            // what an update left behind and the proxies of an earlier run.
            platform::removeReplacedPrograms();
            // From here to its end this process owns the proxies, and a
            // guardian puts back what it leaves set if it ends without
            // doing so itself.
            Guardian::guard(Settings::VPN_CONFIG_DIR);
            Server::stopProxy();
            rootWindow = new RootWindow(nullptr, wxString::FromUTF8(Settings::VPN_NAME),
                                        wxSize(300, 500),
                                        wxMINIMIZE_BOX | wxSYSTEM_MENU | wxCAPTION | wxCLOSE_BOX |
                                            wxCLIP_CHILDREN);
            status = wxTheApp->OnRun();
            std::lock_guard lock(appMutex);
            mainLoopAhead = false;
        }
    }
    wxTheApp->OnExit();
    wxEntryCleanup();
    return status;
}

void endProcess(int status) {
    if (auto logger = processLogger()) {
        logger->flush();
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace kestrix
