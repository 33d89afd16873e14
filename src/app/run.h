#pragma once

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

}  // namespace kestrix
