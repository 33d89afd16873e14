// A client in miniature for the job-object test: starts the program given as
// its first argument as a child (with "--wait") through Process, prints
// "child pid=<id>" and waits to be killed.

#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <cstdio>

#include "src/platform/Process.h"
#include "src/platform/WinText.h"

int main() {
    int count = 0;
    wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (count != 2) {
        std::fprintf(stderr, "usage: job_parent CHILD\n");
        return 2;
    }
    auto child = kestrix::Process::start({kestrix::win::narrow(args[1]), "--wait"});
    std::printf("child pid=%lld\n", static_cast<long long>(child->pid()));
    std::fflush(stdout);
    Sleep(INFINITE);
}
