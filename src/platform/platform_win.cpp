// winsock2.h before windows.h, for the adapter records of iphlpapi.h.
#include <winsock2.h>

#include <windows.h>
// After windows.h, whose types they use.
#include <iphlpapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "src/platform/Platform.h"
#include "src/platform/WinText.h"

namespace kestrix::platform {
namespace fs = std::filesystem;

OsKind currentOs() { return OsKind::Windows; }

std::optional<std::array<std::uint8_t, 6>> hardwareAddress() {
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer(size);
    auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    ULONG status = ::GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, adapters, &size);
    if (status == ERROR_BUFFER_OVERFLOW) {
        buffer.resize(size);
        adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
        status = ::GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, adapters, &size);
    }
    if (status != NO_ERROR) {
        return std::nullopt;
    }
    for (auto* it = adapters; it; it = it->Next) {
        if (it->IfType == IF_TYPE_SOFTWARE_LOOPBACK || it->PhysicalAddressLength != 6) {
            continue;
        }
        std::array<std::uint8_t, 6> octets{};
        std::copy_n(it->PhysicalAddress, 6, octets.begin());
        if (std::any_of(octets.begin(), octets.end(), [](std::uint8_t b) { return b != 0; })) {
            return octets;
        }
    }
    return std::nullopt;
}

fs::path windowsProfileFolder() {
    PWSTR folder = nullptr;
    fs::path result;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder))) {
        result = folder;
    }
    ::CoTaskMemFree(folder);
    return result;
}

std::optional<std::string> windowsUserLocale() {
    wchar_t name[LOCALE_NAME_MAX_LENGTH];
    const int length = ::GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH);
    if (length <= 1) {
        return std::nullopt;
    }
    return win::narrow(std::wstring_view(name, length - 1));
}

std::optional<fs::path> installedDataFolder() {
    wchar_t buffer[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    if (length == 0 || length == MAX_PATH) {
        return std::nullopt;
    }
    // The installer places deploy.json beside the executable.
    const fs::path folder = fs::path(buffer).parent_path();
    std::error_code error;
    if (fs::exists(folder / "deploy.json", error)) {
        return folder;
    }
    return std::nullopt;
}

void removeReplacedPrograms() {
    wchar_t buffer[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    if (length == 0 || length == MAX_PATH) {
        return;
    }
    const fs::path folder = fs::path(buffer).parent_path();
    for (const fs::path& dir : {folder, folder / "win"}) {
        std::error_code error;
        for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
            if (it->path().extension() == L".old") {
                ::DeleteFileW(it->path().c_str());
            }
        }
    }
}

void createPrivateDirectories(const fs::path& dir) { fs::create_directories(dir); }

void hideFolder(const fs::path& dir) {
    ::SetFileAttributesW(dir.c_str(), FILE_ATTRIBUTE_HIDDEN);
}

void writeFileAtomically(const fs::path& path, const std::string& bytes) {
    const fs::path temp = path.parent_path() / (path.filename().wstring() + L".tmp");
    const HANDLE file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "cannot write " + path.string());
    }
    DWORD written = 0;
    const BOOL ok = bytes.empty() || ::WriteFile(file, bytes.data(),
                                                 static_cast<DWORD>(bytes.size()), &written,
                                                 nullptr);
    const BOOL flushed = ::FlushFileBuffers(file);
    ::CloseHandle(file);
    if (!ok || !flushed || written != bytes.size() ||
        !::MoveFileExW(temp.c_str(), path.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const auto error = static_cast<int>(::GetLastError());
        ::DeleteFileW(temp.c_str());
        throw std::system_error(error, std::system_category(), "cannot write " + path.string());
    }
}

// "N": the C runtime's handle is not inherited by child processes. Files take
// the folder's access rules, so `userOnly` needs nothing here.
std::FILE* openFile(const fs::path& path, const char* mode, bool) {
    return ::_wfopen(path.c_str(), win::widen(std::string(mode) + "N").c_str());
}

// The wide environment: the narrow one of the C runtime is in the ANSI code
// page, which cannot hold every folder name a user may have.
void setEnvironment(const std::string& name, const std::string& value) {
    ::_wputenv_s(win::widen(name).c_str(), win::widen(value).c_str());
}

void unsetEnvironment(const std::string& name) {
    // An empty value removes the variable.
    ::_wputenv_s(win::widen(name).c_str(), L"");
}

std::optional<std::string> getEnvironment(const std::string& name) {
    if (const wchar_t* value = ::_wgetenv(win::widen(name).c_str())) {
        return win::narrow(value);
    }
    return std::nullopt;
}

}  // namespace kestrix::platform
