// A child for process tests. Writes each argument it was given, read from the
// wide command line, as one UTF-8 line. With the single argument "--wait" it
// instead prints its process id and waits to be killed; with "--flood N" it
// writes N bytes "x" and no line end.

#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cwchar>

#include "src/platform/WinText.h"

int main() {
    // Lines end in LF alone, as the test compares them.
    _setmode(_fileno(stdout), _O_BINARY);
    int count = 0;
    wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (count == 2 && std::wstring_view(args[1]) == L"--wait") {
        std::printf("pid=%lu\n", GetCurrentProcessId());
        std::fflush(stdout);
        Sleep(INFINITE);
    }
    if (count == 3 && std::wstring_view(args[1]) == L"--flood") {
        for (long left = std::wcstol(args[2], nullptr, 10); left > 0; --left) {
            std::fputc('x', stdout);
        }
        return 0;
    }
    for (int n = 1; n < count; ++n) {
        const std::string line = kestrix::win::narrow(args[n]);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
    }
    return 0;
}
