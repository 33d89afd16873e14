/* Looks at the Windows side of a Wine prefix for the end-to-end test, from
 * inside it: what X cannot tell (which process a window belongs to, a
 * control's text, a check box's state) and which Windows processes run.
 *
 *   winlook.exe windows      every visible top-level window, each followed
 *                            by its visible descendants
 *   winlook.exe processes    every process of the prefix
 *
 * One record a line, fields separated by tabs, UTF-8:
 *   W  hwnd  pid  class  text  left  top  right  bottom
 *   C  hwnd  pid  class  text  left  top  right  bottom  checked
 *   P  pid  executable
 * Rectangles are in screen pixels, which under Wine without a virtual
 * desktop are the X screen's. Tabs and line breaks in texts become blanks.
 */
#include <windows.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

static HANDLE out;

static void put(const char* text) {
    DWORD written;
    WriteFile(out, text, (DWORD)strlen(text), &written, NULL);
}

static void putWide(const wchar_t* text) {
    char buffer[4096];
    wchar_t clean[2048];
    size_t n = 0;
    for (; text[n] && n + 1 < sizeof clean / sizeof clean[0]; ++n) {
        const wchar_t c = text[n];
        clean[n] = (c == L'\t' || c == L'\r' || c == L'\n') ? L' ' : c;
    }
    clean[n] = 0;
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, clean, -1, buffer, sizeof buffer, NULL, NULL);
    if (length > 0) {
        put(buffer);
    }
}

/* A window of another process answers WM_GETTEXT itself; a hung one is
 * passed by. */
static void windowText(HWND window, wchar_t* text, int size) {
    DWORD_PTR copied = 0;
    text[0] = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXT, (WPARAM)size, (LPARAM)text, SMTO_ABORTIFHUNG,
                             1000, &copied)) {
        text[0] = 0;
    }
    text[size - 1] = 0;
}

static void record(char kind, HWND window) {
    wchar_t className[256];
    wchar_t text[1024];
    char numbers[160];
    RECT rect;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (!GetClassNameW(window, className, 256)) {
        className[0] = 0;
    }
    windowText(window, text, 1024);
    GetWindowRect(window, &rect);
    snprintf(numbers, sizeof numbers, "%c\t%p\t%lu\t", kind, (void*)window, (unsigned long)pid);
    put(numbers);
    putWide(className);
    put("\t");
    putWide(text);
    snprintf(numbers, sizeof numbers, "\t%ld\t%ld\t%ld\t%ld", rect.left, rect.top, rect.right,
             rect.bottom);
    put(numbers);
    if (kind == 'C') {
        DWORD_PTR checked = 0;
        if (_wcsicmp(className, L"Button") == 0) {
            SendMessageTimeoutW(window, BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, 1000, &checked);
        }
        put(checked == BST_CHECKED ? "\t1" : "\t0");
    }
    put("\n");
}

static BOOL CALLBACK onChild(HWND window, LPARAM unused) {
    (void)unused;
    if (IsWindowVisible(window)) {
        record('C', window);
    }
    return TRUE;
}

static BOOL CALLBACK onTopLevel(HWND window, LPARAM unused) {
    (void)unused;
    if (IsWindowVisible(window)) {
        record('W', window);
        EnumChildWindows(window, onChild, 0);
    }
    return TRUE;
}

static int processes(void) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry;
    char numbers[64];
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 1;
    }
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        snprintf(numbers, sizeof numbers, "P\t%lu\t", (unsigned long)entry.th32ProcessID);
        put(numbers);
        putWide(entry.szExeFile);
        put("\n");
    }
    CloseHandle(snapshot);
    return 0;
}

int wmain(int argc, wchar_t** argv) {
    out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (argc == 2 && wcscmp(argv[1], L"windows") == 0) {
        EnumWindows(onTopLevel, 0);
        return 0;
    }
    if (argc == 2 && wcscmp(argv[1], L"processes") == 0) {
        return processes();
    }
    fprintf(stderr, "usage: winlook.exe windows | processes\n");
    return 2;
}
