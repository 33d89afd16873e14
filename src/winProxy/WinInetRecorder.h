#pragma once

// Off Windows, InternetSetOptionW of our WinINet layer records each call here,
// and it and InternetQueryOptionW work on LAN settings held here instead of
// the system's. Safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrix::wininet {

struct RecordedOption {
    std::uint32_t dwOption = 0;
    // dwValue, for INTERNET_PER_CONN_FLAGS and any option that is not a text.
    std::uint32_t dwValue = 0;
    // pszValue, for the server and bypass options; nothing for a null pointer.
    std::optional<std::u16string> text;
};

struct RecordedCall {
    bool internetNull = true;
    std::uint32_t dwOption = 0;
    bool bufferNull = true;
    std::uint32_t dwBufferLength = 0;
    // The list record, read at the time of the call, for
    // INTERNET_OPTION_PER_CONNECTION_OPTION.
    std::uint32_t dwSize = 0;
    bool connectionNull = true;
    std::uint32_t dwOptionCount = 0;
    std::uint32_t dwOptionError = 0;
    std::vector<RecordedOption> options;
};

// The LAN settings, as WinINet's per-connection options give them.
struct LanSettings {
    std::uint32_t flags = 1;  // PROXY_TYPE_DIRECT
    std::optional<std::u16string> server;
    std::optional<std::u16string> bypass;
    std::optional<std::u16string> autoConfigUrl;

    bool operator==(const LanSettings&) const = default;
};

std::vector<RecordedCall> recordedCalls();
// Forgets the calls and puts the LAN settings back to a direct connection.
void clearRecordedCalls();
LanSettings lanSettings();
void setLanSettings(const LanSettings& settings);
// While true, InternetQueryOptionW fails as WinINet can, having filled in
// nothing. clearRecordedCalls makes it false again.
void failQueries(bool fail);

}  // namespace kestrix::wininet
