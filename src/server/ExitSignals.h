#pragma once

// Lets the client end in order when the system asks it to: SIGTERM, SIGINT
// and SIGHUP on Linux and macOS, console close and Ctrl+C on Windows.

#include <functional>

namespace kestrix {

// From now on the first such request no longer ends the process at once:
// `onRequest` runs instead, once, on a thread of its own (never inside a
// signal handler), and must see to the ending itself. A second request ends
// the process the usual way, so a client that hangs can still be stopped;
// on Linux and macOS a hang-up is no second request, as the end of a desktop
// session sends one together with SIGTERM. Call once.
void watchExitSignals(std::function<void()> onRequest);

}  // namespace kestrix
