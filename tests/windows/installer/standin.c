/* Plays an installed executable that is running: it only sleeps, so the
 * installer finds its file in use. Built with different KX_BUILD values, so
 * that an old and a new version of a file differ.
 *
 *   standin.exe                 sleeps until ended
 *   standin.exe --hold FILE     also keeps FILE open without sharing, as a
 *                               scanner or indexer might, so it can be
 *                               neither deleted nor renamed
 *
 * When KX_STANDIN_READY names a file, it is created once the program runs
 * (and holds FILE), so that a test knows when to go on. Wide-character
 * APIs throughout: the paths run through a profile folder whose name is
 * not in the ANSI code page.
 */
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

#ifndef KX_BUILD
#define KX_BUILD "standin"
#endif

__attribute__((used)) static const char build[] = "kestrix-standin-build:" KX_BUILD;

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && wcscmp(argv[1], L"--hold") == 0) {
        HANDLE file = CreateFileW(argv[2], GENERIC_READ, 0, NULL, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, NULL);
        if (file == INVALID_HANDLE_VALUE) {
            fprintf(stderr, "standin: cannot hold the file (error %lu)\n", GetLastError());
            return 2;
        }
    } else if (argc != 1) {
        fprintf(stderr, "usage: standin.exe [--hold FILE]\n");
        return 2;
    }
    const wchar_t* ready = _wgetenv(L"KX_STANDIN_READY");
    if (ready && *ready) {
        HANDLE marker = CreateFileW(ready, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, NULL);
        if (marker == INVALID_HANDLE_VALUE) {
            fprintf(stderr, "standin: cannot write the ready marker (error %lu)\n",
                    GetLastError());
            return 2;
        }
        CloseHandle(marker);
    }
    Sleep(INFINITE);
    return 0;
}
