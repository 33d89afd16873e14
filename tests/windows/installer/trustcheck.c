/* Asks Windows' own Authenticode verifier about a file, as the client does
 * before it runs a downloaded installer. Prints the WinVerifyTrust result in
 * hex and exits 0 only when it is 0 (under Wine that means the signature
 * and the digest hold; Wine does not judge the chain).
 *
 *   trustcheck.exe FILE
 */
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>

#include <stdio.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: trustcheck.exe FILE\n");
        return 2;
    }
    WINTRUST_FILE_INFO file = {0};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = argv[1];
    WINTRUST_DATA data = {0};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG result = WinVerifyTrust(NULL, &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(NULL, &action, &data);
    printf("0x%08lX\n", (unsigned long)result);
    return result == 0 ? 0 : 1;
}
