#pragma once

#include <functional>

class wxEvtHandler;

namespace kestrix {

// The whole start-up, then the main loop. Returns the process's exit status:
// 0 after the main loop ends or after the second-instance message, 2 when a
// deployment setting is missing or malformed, 3 when the hidden folder or its
// log folder cannot be made, or is a link or another user's.
int run();

// Ends the process with `status` once the logs are flushed, without running
// static destructors: detached workers may still be asleep or mid-request
// and must not wake into destroyed objects.
[[noreturn]] void endProcess(int status);

// The end of the desktop session: on Windows WM_QUERYENDSESSION, then
// WM_ENDSESSION, after which Windows may end the process at any moment; on
// macOS the application's should-terminate and will-terminate (a logout, or
// Quit from the Dock). wx hands both to `app` as wxEVT_QUERY_END_SESSION and
// wxEVT_END_SESSION. The question is never vetoed and changes nothing, as
// another program may still veto the end; at the end itself the proxies are
// put back at once (Server::exit) and then `endTheProcess` runs. The GTK
// port sends neither: a Linux session ends the client by signals.
void bindSessionEnd(wxEvtHandler& app, std::function<void()> endTheProcess);

}  // namespace kestrix
