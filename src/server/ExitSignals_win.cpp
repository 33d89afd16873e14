#include <windows.h>

#include <atomic>
#include <thread>

#include "src/server/ExitSignals.h"

namespace kestrix {
namespace {

std::function<void()>* request = nullptr;
std::atomic<bool> requested{false};

// Windows runs this on a thread of its own; returning FALSE hands the event
// on to the default handler, which ends the process.
BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            if (requested.exchange(true)) {
                return FALSE;
            }
            std::thread(*request).detach();
            // For a console close Windows ends the process when the handler
            // returns; waiting here gives the exit path its time (Windows
            // allows a few seconds).
            if (event == CTRL_CLOSE_EVENT) {
                Sleep(INFINITE);
            }
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void watchExitSignals(std::function<void()> onRequest) {
    request = new std::function<void()>(std::move(onRequest));
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace kestrix
