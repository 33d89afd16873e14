#pragma once

// Our own declaration of the part of WinINet that the Windows proxy setter
// uses: the per-connection option records in their wide-character layout,
// the constants, InternetSetOptionW and InternetQueryOptionW (with
// GlobalFree for the texts it returns). On Windows the calls go to WinINet
// (the records match its own byte for byte); elsewhere every setting call is
// recorded for tests, and both work on LAN settings held in memory
// (WinInetRecorder.h).

#include <cstdint>

namespace kestrix::wininet {

inline constexpr std::uint32_t INTERNET_PER_CONN_FLAGS = 1;
inline constexpr std::uint32_t INTERNET_PER_CONN_PROXY_SERVER = 2;
inline constexpr std::uint32_t INTERNET_PER_CONN_PROXY_BYPASS = 3;
inline constexpr std::uint32_t INTERNET_PER_CONN_AUTOCONFIG_URL = 4;
inline constexpr std::uint32_t INTERNET_OPTION_REFRESH = 37;
inline constexpr std::uint32_t INTERNET_OPTION_SETTINGS_CHANGED = 39;
inline constexpr std::uint32_t INTERNET_OPTION_PER_CONNECTION_OPTION = 75;

// Values of the INTERNET_PER_CONN_FLAGS option.
inline constexpr std::uint32_t PROXY_TYPE_DIRECT = 1;
inline constexpr std::uint32_t PROXY_TYPE_PROXY = 2;
inline constexpr std::uint32_t PROXY_TYPE_AUTO_PROXY_URL = 4;
inline constexpr std::uint32_t PROXY_TYPE_AUTO_DETECT = 8;

struct FILETIME {
    std::uint32_t dwLowDateTime;
    std::uint32_t dwHighDateTime;
};

// Texts are zero-terminated UTF-16.
struct INTERNET_PER_CONN_OPTION {
    std::uint32_t dwOption;
    union {
        std::uint32_t dwValue;
        char16_t* pszValue;
        FILETIME ftValue;
    } Value;
};

struct INTERNET_PER_CONN_OPTION_LIST {
    std::uint32_t dwSize;     // the size of this record in bytes
    char16_t* pszConnection;  // null: the LAN settings
    std::uint32_t dwOptionCount;
    std::uint32_t dwOptionError;
    INTERNET_PER_CONN_OPTION* pOptions;
};

// hInternet null: the settings of the whole session. The buffer is read
// during the call only.
bool InternetSetOptionW(void* hInternet, std::uint32_t dwOption, void* lpBuffer,
                        std::uint32_t dwBufferLength);

// Fills in the options of the list in lpBuffer; each text it gives (null for
// none) is the caller's, to be freed with GlobalFree.
bool InternetQueryOptionW(void* hInternet, std::uint32_t dwOption, void* lpBuffer,
                          std::uint32_t* lpdwBufferLength);
void* GlobalFree(void* hMem);

}  // namespace kestrix::wininet
