// Our records are declared to match WinINet's own; the checks below hold the
// two together. Our names are bound before <wininet.h> comes in, because it
// defines several of the same names as macros.

#include <cstddef>

#include "src/winProxy/WinInet.h"

namespace ours {
using Option = kestrix::wininet::INTERNET_PER_CONN_OPTION;
using OptionList = kestrix::wininet::INTERNET_PER_CONN_OPTION_LIST;
// A macro would also replace the last part of a qualified name: once INTERNET_PER_CONN_FLAGS is
// defined as 1, the right-hand side here would read kestrix::wininet::1 and not compile.
constexpr std::uint32_t kFlags = kestrix::wininet::INTERNET_PER_CONN_FLAGS;
constexpr std::uint32_t kServer = kestrix::wininet::INTERNET_PER_CONN_PROXY_SERVER;
constexpr std::uint32_t kBypass = kestrix::wininet::INTERNET_PER_CONN_PROXY_BYPASS;
constexpr std::uint32_t kAutoConfig = kestrix::wininet::INTERNET_PER_CONN_AUTOCONFIG_URL;
constexpr std::uint32_t kRefresh = kestrix::wininet::INTERNET_OPTION_REFRESH;
constexpr std::uint32_t kChanged = kestrix::wininet::INTERNET_OPTION_SETTINGS_CHANGED;
constexpr std::uint32_t kPerConnection = kestrix::wininet::INTERNET_OPTION_PER_CONNECTION_OPTION;
constexpr std::uint32_t kDirect = kestrix::wininet::PROXY_TYPE_DIRECT;
constexpr std::uint32_t kProxy = kestrix::wininet::PROXY_TYPE_PROXY;
constexpr std::uint32_t kAutoUrl = kestrix::wininet::PROXY_TYPE_AUTO_PROXY_URL;
constexpr std::uint32_t kAutoDetect = kestrix::wininet::PROXY_TYPE_AUTO_DETECT;
}  // namespace ours

#include <windows.h>
#include <wininet.h>

// WinINet steps through pOptions as an array of its own records, so a different size would
// misplace every option after the first.
static_assert(sizeof(ours::Option) == sizeof(INTERNET_PER_CONN_OPTIONW));
// The union must start where WinINet expects it. With 8-byte pointers it lies at offset 8, after
// dwOption and 4 bytes of padding.
static_assert(offsetof(ours::Option, Value) == offsetof(INTERNET_PER_CONN_OPTIONW, Value));
// Callers put the size of our record into dwSize, so it has to be the size WinINet knows.
static_assert(sizeof(ours::OptionList) == sizeof(INTERNET_PER_CONN_OPTION_LISTW));
// Equal sizes alone would not show two fields in the wrong order, such as the count and the error,
// which are both 32 bits wide; hence a check for each offset after dwSize.
static_assert(offsetof(ours::OptionList, pszConnection) ==
              offsetof(INTERNET_PER_CONN_OPTION_LISTW, pszConnection));
static_assert(offsetof(ours::OptionList, dwOptionCount) ==
              offsetof(INTERNET_PER_CONN_OPTION_LISTW, dwOptionCount));
static_assert(offsetof(ours::OptionList, dwOptionError) ==
              offsetof(INTERNET_PER_CONN_OPTION_LISTW, dwOptionError));
static_assert(offsetof(ours::OptionList, pOptions) ==
              offsetof(INTERNET_PER_CONN_OPTION_LISTW, pOptions));
// Texts cross as bare pointers without conversion, so one of our units must be one of the
// system's.
static_assert(sizeof(char16_t) == sizeof(WCHAR));
static_assert(ours::kFlags == INTERNET_PER_CONN_FLAGS &&
              ours::kServer == INTERNET_PER_CONN_PROXY_SERVER &&
              ours::kBypass == INTERNET_PER_CONN_PROXY_BYPASS &&
              ours::kAutoConfig == INTERNET_PER_CONN_AUTOCONFIG_URL &&
              ours::kRefresh == INTERNET_OPTION_REFRESH &&
              ours::kChanged == INTERNET_OPTION_SETTINGS_CHANGED &&
              ours::kPerConnection == INTERNET_OPTION_PER_CONNECTION_OPTION &&
              ours::kDirect == PROXY_TYPE_DIRECT && ours::kProxy == PROXY_TYPE_PROXY &&
              ours::kAutoUrl == PROXY_TYPE_AUTO_PROXY_URL &&
              ours::kAutoDetect == PROXY_TYPE_AUTO_DETECT);

namespace kestrix::wininet {

bool InternetSetOptionW(void* hInternet, std::uint32_t dwOption, void* lpBuffer,
                        std::uint32_t dwBufferLength) {
    // The leading :: picks the system's function; without it the call would find this one again
    // and never end. BOOL is an integer in which any non-zero value means success, hence the
    // comparison with FALSE.
    return ::InternetSetOptionW(static_cast<HINTERNET>(hInternet), dwOption, lpBuffer,
                                dwBufferLength) != FALSE;
}

bool InternetQueryOptionW(void* hInternet, std::uint32_t dwOption, void* lpBuffer,
                          std::uint32_t* lpdwBufferLength) {
    // DWORD is unsigned long, a different type from std::uint32_t even at the same size. A value
    // converts by itself, but a pointer needs the cast below, which this check backs.
    static_assert(sizeof(std::uint32_t) == sizeof(DWORD));
    return ::InternetQueryOptionW(static_cast<HINTERNET>(hInternet), dwOption, lpBuffer,
                                  reinterpret_cast<DWORD*>(lpdwBufferLength)) != FALSE;
}

void* GlobalFree(void* hMem) {
    // The texts from a query are the system's global memory, so they have to go back through this
    // call and not through free or delete. It returns null on success and the handle itself on
    // failure.
    return ::GlobalFree(static_cast<HGLOBAL>(hMem));
}

}  // namespace kestrix::wininet
