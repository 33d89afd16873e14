#include <windows.h>
// wincrypt.h, wintrust.h and softpub.h need windows.h first.
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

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

HeldFile::~HeldFile() { CloseHandle(static_cast<HANDLE>(handle_)); }

std::unique_ptr<HeldFile> HeldFile::open(const std::filesystem::path& file) {
    // Reading is shared, writing and deleting are not: while this handle is
    // open, nobody can change the file, rename it, or replace or delete it.
    // Starting the file as a program only reads it, which the sharing allows.
    const HANDLE handle = CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    return std::unique_ptr<HeldFile>(new HeldFile(file, handle));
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

}  // namespace kestrix::codesign
