// winsock2.h before windows.h, for the adapter records of iphlpapi.h.
#include <winsock2.h>

#include <windows.h>
// After windows.h, whose types they use.
#include <iphlpapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <system_error>
#include <vector>

#include "src/platform/Platform.h"
#include "src/platform/WinText.h"

namespace kestrix::platform {
namespace fs = std::filesystem;

OsKind currentOs() { return OsKind::Windows; }

// Takes the first adapter that is not a loopback and has a six-octet address other than all zeros.
// The list lives in `buffer`, so nothing needs freeing and the loop can return directly.
std::optional<std::array<std::uint8_t, 6>> hardwareAddress() {
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer(size);
    auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    ULONG status = ::GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, adapters, &size);
    // `size` now holds the length needed. The pointer is taken again after the resize, which may
    // move the buffer. There is one retry: if the list has grown once more in between, the status
    // is still an error and the result is empty.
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

// Gives an empty path when the folder cannot be found out. The string must be freed whether or not
// the call succeeded; CoTaskMemFree accepts null.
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
    // The length counts the closing null: "en-US" gives 6, and 5 characters are converted. 0 means
    // failure and 1 an empty name.
    if (length <= 1) {
        return std::nullopt;
    }
    return win::narrow(std::wstring_view(name, length - 1));
}

std::optional<fs::path> installedDataFolder() {
    wchar_t buffer[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    // A length of MAX_PATH means that the path was cut off, so the folder taken from it could be a
    // wrong one.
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

namespace {

// Whether `name` is what the installer renames `program` to while it runs:
// "<program>.old" or "<program>.<n>.old", n from 1 to 99. File names compare
// without regard to case, as Windows compares them.
bool isAsideOf(std::wstring name, std::wstring program) {
    // Both parameters are copies, so they can be lowered in place.
    for (std::wstring* text : {&name, &program}) {
        std::transform(text->begin(), text->end(), text->begin(),
                       [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    }
    const std::wstring old = L".old";
    // The length test must come first: it keeps the subtractions here and below from wrapping
    // around, and keeps the prefix and the suffix from sharing characters. Without it a program
    // called "x.old" would pass as its own aside.
    if (name.size() < program.size() + old.size() || name.rfind(program, 0) != 0 ||
        name.compare(name.size() - old.size(), old.size(), old) != 0) {
        return false;
    }
    // What stands between the program's name and ".old": for "app.exe.12.old" and "app.exe" it is
    // ".12", for "app.exe.old" it is empty.
    const std::wstring middle =
        name.substr(program.size(), name.size() - program.size() - old.size());
    if (middle.empty()) {
        return true;
    }
    // A dot and one or two digits, the first not zero: ".7" and ".12" pass, ".0", ".05" and ".100"
    // do not.
    return middle.size() >= 2 && middle.size() <= 3 && middle[0] == L'.' && middle[1] != L'0' &&
           std::all_of(middle.begin() + 1, middle.end(),
                       [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

// Does its best without reporting: a folder that cannot be listed ends the loop at once, and a
// file that cannot be deleted, such as a program still running, stays for a later call.
void removeAsides(const fs::path& dir, const std::wstring& program) {
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        if (isAsideOf(it->path().filename().wstring(), program)) {
            ::DeleteFileW(it->path().c_str());
        }
    }
}

}  // namespace

// Cleans up around `given`, or around the running executable when none is given.
void removeReplacedPrograms(const std::optional<fs::path>& given) {
    fs::path program;
    if (given) {
        program = *given;
    } else {
        wchar_t buffer[MAX_PATH];
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
        if (length == 0 || length == MAX_PATH) {
            return;
        }
        program = fs::path(buffer, buffer + length);
    }
    const fs::path folder = program.parent_path();
    std::error_code error;
    // Only a folder holding deploy.json counts as an installed copy; anywhere else, files with
    // matching names are left alone.
    if (!fs::exists(folder / "deploy.json", error)) {
        return;
    }
    removeAsides(folder, program.filename().wstring());
    // Here the program's name is fixed, whatever `program` is called. If there is no such folder,
    // the listing fails and nothing happens.
    removeAsides(folder / "win", L"kestrix.exe");
}

void createPrivateDirectories(const fs::path& dir) {
    if (dir.empty()) {
        return;
    }
    fs::create_directories(dir);
    // The attributes of the name itself: a junction or a symbolic link (both
    // reparse points) would lead our files to a folder someone else chose.
    const fs::path folder = dir.has_filename() ? dir : dir.parent_path();
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "cannot examine " + utf8Text(dir));
    }
    const std::string name = "the folder " + utf8Text(folder);
    // Tested before the directory attribute, because a junction or a link to a folder carries both
    // and would pass the test below.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        throw UnsafeFolderError(name + " is a symbolic link; remove it so that a private folder " +
                                "can take its place");
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        throw UnsafeFolderError(name + " is not a folder; remove it so that a private folder " +
                                "can take its place");
    }
}

void hideFolder(const fs::path& dir) {
    ::SetFileAttributesW(dir.c_str(), FILE_ATTRIBUTE_HIDDEN);
}

void writeFileAtomically(const fs::path& path, const std::string& bytes) {
    // The name is fixed, "a.json.tmp" for "a.json", in the same folder as the target.
    // CREATE_ALWAYS overwrites one left by an interrupted run, and the share mode 0 makes a second
    // writer fail while this one has the file open.
    const fs::path temp = path.parent_path() / (path.filename().wstring() + L".tmp");
    const HANDLE file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "cannot write " + path.string());
    }
    DWORD written = 0;
    // Empty content needs no write: `written` stays 0, which equals the size in the test below.
    const BOOL ok = bytes.empty() || ::WriteFile(file, bytes.data(),
                                                 static_cast<DWORD>(bytes.size()), &written,
                                                 nullptr);
    // Flushed before the move, so that the final name does not come to stand for data not yet on
    // disk.
    const BOOL flushed = ::FlushFileBuffers(file);
    ::CloseHandle(file);
    // The move is tried only after the write, the flush and the byte count have all passed;
    // otherwise the old file stays as it was.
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
    // "rb" becomes "rbN".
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

// The text is copied, as a later change of the environment may invalidate the pointer. A variable
// set to an empty value reads as absent here, since setting it so removes it; on Linux and macOS
// it reads as an empty string.
std::optional<std::string> getEnvironment(const std::string& name) {
    if (const wchar_t* value = ::_wgetenv(win::widen(name).c_str())) {
        return win::narrow(value);
    }
    return std::nullopt;
}

}  // namespace kestrix::platform
