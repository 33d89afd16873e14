/*
 * Builds the pipes and a NUL handle, names the child's ends in an attribute list, and starts the
 * process with that list. The child's ends are closed here whether or not the start worked. The
 * read ends go to the caller on success and are closed on failure, when `child.output` and
 * `child.error` stay untouched.
 */
#include "src/platform/PipedChild_win.h"

#include <vector>

namespace kestrix::win {

bool startPiped(const std::wstring& application, std::wstring commandLine, DWORD flags,
                bool errorPipe, PipedChild& child) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
        return false;
    }
    // CreatePipe gives both ends the same attributes, so our end has to lose its inherit flag
    // afterwards.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE errorRead = nullptr;
    HANDLE errorWrite = nullptr;
    if (errorPipe) {
        if (!CreatePipe(&errorRead, &errorWrite, &inheritable, 0)) {
            const DWORD error = GetLastError();
            CloseHandle(readEnd);
            CloseHandle(writeEnd);
            SetLastError(error);
            return false;
        }
        SetHandleInformation(errorRead, HANDLE_FLAG_INHERIT, 0);
    }
    HANDLE nul =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inheritable, OPEN_EXISTING, 0, nullptr);
    // `errorWrite` stands last so that the byte count alone can drop it: two handles without an
    // error pipe, three with one.
    HANDLE inherited[] = {writeEnd, nul, errorWrite};
    const SIZE_T inheritedBytes = (errorPipe ? 3 : 2) * sizeof(HANDLE);
    SIZE_T attributeSize = 0;
    // This call only reports the size the list needs; its failure is expected.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<char> attributeBuffer(attributeSize);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    const bool prepared =
        nul != INVALID_HANDLE_VALUE &&
        InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize) &&
        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                  inheritedBytes, nullptr, nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nul;
    startup.StartupInfo.hStdOutput = writeEnd;
    startup.StartupInfo.hStdError = errorPipe ? errorWrite : nul;
    startup.lpAttributeList = attributes;
    // The handle list takes effect only with inheritance on, hence TRUE. CreateProcessW may write
    // into the command line, so it gets our own copy.
    const bool started =
        prepared && CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                   flags | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                   &startup.StartupInfo, &child.process);
    // Read before the cleanup calls below, which could overwrite it.
    const DWORD error = GetLastError();
    if (prepared) {
        DeleteProcThreadAttributeList(attributes);
    }
    // The child holds its own copies; ours would keep the pipe open after it ends.
    CloseHandle(writeEnd);
    if (errorWrite) {
        CloseHandle(errorWrite);
    }
    if (nul != INVALID_HANDLE_VALUE) {
        CloseHandle(nul);
    }
    if (!started) {
        CloseHandle(readEnd);
        if (errorRead) {
            CloseHandle(errorRead);
        }
        SetLastError(error);
        return false;
    }
    child.output = readEnd;
    // Null when no error pipe was asked for.
    child.error = errorRead;
    return true;
}

}  // namespace kestrix::win
