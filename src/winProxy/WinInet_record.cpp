#include <cstdlib>
#include <mutex>

#include "src/winProxy/WinInet.h"
#include "src/winProxy/WinInetRecorder.h"

namespace kestrix::wininet {
namespace {

std::mutex recordMutex;
std::vector<RecordedCall> calls;
LanSettings lan;
bool queriesFail = false;

// Gives setter and query one mapping from option to field. Null means that the option is not a
// text, so its union holds dwValue. When called with `lan`, the pointer leads into shared state
// and may be used only while recordMutex is held.
std::optional<std::u16string>* textOf(LanSettings& settings, std::uint32_t option) {
    switch (option) {
        case INTERNET_PER_CONN_PROXY_SERVER:
            return &settings.server;
        case INTERNET_PER_CONN_PROXY_BYPASS:
            return &settings.bypass;
        case INTERNET_PER_CONN_AUTOCONFIG_URL:
            return &settings.autoConfigUrl;
        default:
            return nullptr;
    }
}

// A copy that GlobalFree frees, as WinINet gives its texts.
char16_t* handedOut(const std::optional<std::u16string>& text) {
    if (!text) {
        return nullptr;
    }
    // One unit more than the text, for the terminator: 4 units take 10 bytes. It must come from
    // malloc, because GlobalFree below hands it to free.
    auto* copy = static_cast<char16_t*>(std::malloc((text->size() + 1) * sizeof(char16_t)));
    text->copy(copy, text->size());
    copy[text->size()] = u'\0';
    return copy;
}

}  // namespace

bool InternetSetOptionW(void* hInternet, std::uint32_t dwOption, void* lpBuffer,
                        std::uint32_t dwBufferLength) {
    RecordedCall call;
    call.internetNull = hInternet == nullptr;
    call.dwOption = dwOption;
    call.bufferNull = lpBuffer == nullptr;
    call.dwBufferLength = dwBufferLength;
    std::lock_guard lock(recordMutex);
    if (dwOption == INTERNET_OPTION_PER_CONNECTION_OPTION && lpBuffer) {
        const auto* list = static_cast<const INTERNET_PER_CONN_OPTION_LIST*>(lpBuffer);
        call.dwSize = list->dwSize;
        call.connectionNull = list->pszConnection == nullptr;
        call.dwOptionCount = list->dwOptionCount;
        call.dwOptionError = list->dwOptionError;
        // A null pOptions gives no rounds, whatever the count says.
        for (std::uint32_t n = 0; list->pOptions && n < list->dwOptionCount; ++n) {
            const INTERNET_PER_CONN_OPTION& option = list->pOptions[n];
            RecordedOption recorded;
            recorded.dwOption = option.dwOption;
            // A null pointer clears the held setting: recorded.text then stays empty and is
            // assigned as it is. An empty text is kept as a text.
            if (auto* text = textOf(lan, option.dwOption)) {
                if (option.Value.pszValue) {
                    recorded.text = std::u16string(option.Value.pszValue);
                }
                *text = recorded.text;
            } else {
                recorded.dwValue = option.Value.dwValue;
                // Other options that are not texts are recorded but leave the held settings alone.
                if (option.dwOption == INTERNET_PER_CONN_FLAGS) {
                    lan.flags = option.Value.dwValue;
                }
            }
            call.options.push_back(std::move(recorded));
        }
    }
    calls.push_back(std::move(call));
    return true;
}

bool InternetQueryOptionW(void*, std::uint32_t dwOption, void* lpBuffer, std::uint32_t*) {
    if (dwOption != INTERNET_OPTION_PER_CONNECTION_OPTION || !lpBuffer) {
        return false;
    }
    auto* list = static_cast<INTERNET_PER_CONN_OPTION_LIST*>(lpBuffer);
    std::lock_guard lock(recordMutex);
    if (queriesFail) {
        return false;
    }
    for (std::uint32_t n = 0; list->pOptions && n < list->dwOptionCount; ++n) {
        INTERNET_PER_CONN_OPTION& option = list->pOptions[n];
        if (auto* text = textOf(lan, option.dwOption)) {
            option.Value.pszValue = handedOut(*text);
        } else if (option.dwOption == INTERNET_PER_CONN_FLAGS) {
            option.Value.dwValue = lan.flags;
        } else {
            list->dwOptionError = n;
            return false;
        }
    }
    return true;
}

void* GlobalFree(void* hMem) {
    std::free(hMem);
    return nullptr;
}

std::vector<RecordedCall> recordedCalls() {
    std::lock_guard lock(recordMutex);
    // The copy is made before the lock is released.
    return calls;
}

void clearRecordedCalls() {
    std::lock_guard lock(recordMutex);
    calls.clear();
    lan = LanSettings();
    queriesFail = false;
}

LanSettings lanSettings() {
    std::lock_guard lock(recordMutex);
    return lan;
}

void setLanSettings(const LanSettings& settings) {
    std::lock_guard lock(recordMutex);
    lan = settings;
}

void failQueries(bool fail) {
    std::lock_guard lock(recordMutex);
    queriesFail = fail;
}

}  // namespace kestrix::wininet
