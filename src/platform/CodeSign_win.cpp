#include <windows.h>
// wincrypt.h, wintrust.h and softpub.h need windows.h first.
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <string>
#include <vector>

#include "src/platform/CodeSign.h"
#include "src/platform/WinText.h"

namespace kestrix::codesign {
namespace {

// The common name in the subject of the certificate that made the file's
// (primary) signature, from the state of a verification that succeeded;
// empty when there is none.
std::wstring signerCommonName(HANDLE state) {
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(state);
    if (!provider) {
        return {};
    }
    CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
    if (!signer) {
        return {};
    }
    CRYPT_PROVIDER_CERT* certificate = WTHelperGetProvCertFromChain(signer, 0);
    if (!certificate || !certificate->pCert) {
        return {};
    }
    void* commonName = const_cast<char*>(szOID_COMMON_NAME);
    // The sizes count the terminating zero.
    const DWORD size =
        CertGetNameStringW(certificate->pCert, CERT_NAME_ATTR_TYPE, 0, commonName, nullptr, 0);
    if (size <= 1) {
        return {};
    }
    std::wstring name(size, L'\0');
    CertGetNameStringW(certificate->pCert, CERT_NAME_ATTR_TYPE, 0, commonName, name.data(), size);
    name.resize(size - 1);
    return name;
}

}  // namespace

HeldFile::~HeldFile() {
    if (handle_) {
        CloseHandle(static_cast<HANDLE>(handle_));
    }
}

std::unique_ptr<HeldFile> HeldFile::create(const std::filesystem::path& file) {
    // Others may read while we write; nobody may write, rename or delete it.
    const HANDLE handle =
        CreateFileW(file.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    return std::unique_ptr<HeldFile>(new HeldFile(file, handle));
}

bool HeldFile::write(const char* data, std::size_t size) {
    while (size > 0 && handle_) {
        const DWORD part = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(static_cast<HANDLE>(handle_), data, part, &written, nullptr) ||
            written == 0) {
            return false;
        }
        data += written;
        size -= written;
    }
    return handle_ != nullptr;
}

bool HeldFile::finishWriting() {
    const HANDLE writing = static_cast<HANDLE>(handle_);
    if (!writing || !FlushFileBuffers(writing)) {
        return false;
    }
    // A program cannot start while a handle with write access is open, so
    // the hold moves to a handle for reading: first one that tolerates our
    // own writer, then, once the writer is closed, one that tolerates no
    // writer at all. Each is opened through the one before, never by name,
    // so it is the same file; one that another program opened for writing
    // in between makes the last step fail.
    const HANDLE tolerant = ReOpenFile(writing, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
    CloseHandle(writing);
    handle_ = nullptr;
    if (tolerant == INVALID_HANDLE_VALUE) {
        return false;
    }
    const HANDLE reading = ReOpenFile(tolerant, GENERIC_READ, FILE_SHARE_READ, 0);
    CloseHandle(tolerant);
    if (reading == INVALID_HANDLE_VALUE) {
        return false;
    }
    handle_ = reading;
    return true;
}

bool verifyAuthenticode(const HeldFile& file, const std::string& expectedSigner) {
    const std::wstring path = file.path().wstring();

    // The verifier reads through our handle, so it checks the very file
    // that stays held until the installer has started.
    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof fileInfo;
    fileInfo.pcwszFilePath = path.c_str();
    fileInfo.hFile = static_cast<HANDLE>(file.handle_);

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN;

    // INVALID_HANDLE_VALUE: no window may be shown for this check.
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // A trusted chain alone is not enough: any publisher can have one. The
    // signer must be ours.
    const bool trusted = status == ERROR_SUCCESS && !expectedSigner.empty() &&
                         signerCommonName(data.hWVTStateData) == win::widen(expectedSigner);

    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return trusted;
}

std::optional<std::string> fileVersion(const HeldFile& file) {
    // Read through the system's own functions, which open the file by name
    // for reading: the hold lets them, and keeps it the file checked.
    const std::wstring path = file.path().wstring();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) {
        return std::nullopt;
    }
    std::vector<unsigned char> data(size);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data()) ||
        !VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) ||
        !fixed || length < sizeof *fixed || fixed->dwSignature != 0xFEEF04BD) {
        return std::nullopt;
    }
    return std::to_string(HIWORD(fixed->dwProductVersionMS)) + "." +
           std::to_string(LOWORD(fixed->dwProductVersionMS)) + "." +
           std::to_string(HIWORD(fixed->dwProductVersionLS)) + "." +
           std::to_string(LOWORD(fixed->dwProductVersionLS));
}

}  // namespace kestrix::codesign
