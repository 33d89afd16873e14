#pragma once

// A pipe for the process's own use, neither end of which a child program
// gets: both are closed on exec.

namespace kestrix::platform {

// Fills `ends` (read end, write end) and returns true; false with errno set
// when no pipe can be made.
//
// macOS has no pipe2, so there the flag follows the pipe at once. A child
// started in between gets neither end all the same: every program this
// process starts on macOS is started by posix_spawn with
// POSIX_SPAWN_CLOEXEC_DEFAULT (the command runner, the core's process), which
// closes in the child every descriptor that the spawn's file actions do not
// name, close-on-exec or not. That also keeps out the descriptors that
// libraries open without the flag, which a lock around pipe creation and
// spawning would not.
bool closeOnExecPipe(int ends[2]);

}  // namespace kestrix::platform
