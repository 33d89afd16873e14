#pragma once

// Our own declaration of the part of WinINet that the Windows proxy setter
// uses: the per-connection option records in their wide-character layout,
// the constants, and InternetSetOptionW. On Windows the call goes to WinINet
// (the records match its own byte for byte); elsewhere every call is recorded
// for tests (WinInetRecorder.h).

#include <cstdint>

namespace kestrix::wininet {

inline constexpr std::uint32_t INTERNET_PER_CONN_FLAGS = 1;
inline constexpr std::uint32_t INTERNET_PER_CONN_PROXY_SERVER = 2;
inline constexpr std::uint32_t INTERNET_PER_CONN_PROXY_BYPASS = 3;
inline constexpr std::uint32_t INTERNET_OPTION_REFRESH = 37;
inline constexpr std::uint32_t INTERNET_OPTION_SETTINGS_CHANGED = 39;
inline constexpr std::uint32_t INTERNET_OPTION_PER_CONNECTION_OPTION = 75;

// Values of the INTERNET_PER_CONN_FLAGS option.
inline constexpr std::uint32_t PROXY_TYPE_DIRECT = 1;
inline constexpr std::uint32_t PROXY_TYPE_PROXY = 2;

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

}  // namespace kestrix::wininet
