#pragma once

// Windows only: starting a child whose standard input reads nothing and whose
// standard output goes to a pipe of ours. Used by the command runner and by
// Process.

#include <windows.h>

#include <string>

namespace kestrix::win {

struct PipedChild {
    PROCESS_INFORMATION process{};
    HANDLE output = nullptr;  // our end of the child's standard output; ours to close
    HANDLE error = nullptr;   // our end of its standard error, when it has a pipe; ours to close
};

// Starts `application` with `commandLine` and the creation `flags` (on top of
// EXTENDED_STARTUPINFO_PRESENT). Standard error goes to a pipe of its own
// (`child.error`) when `errorPipe`, to NUL otherwise. Only the child's two standard handles are
// inherited, even while another thread creates inheritable handles of its
// own. False when it cannot start, with GetLastError() telling why.
bool startPiped(const std::wstring& application, std::wstring commandLine, DWORD flags,
                bool errorPipe, PipedChild& child);

}  // namespace kestrix::win
