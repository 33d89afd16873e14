#include <mutex>

#include "src/winProxy/WinInet.h"
#include "src/winProxy/WinInetRecorder.h"

namespace kestrix::wininet {
namespace {

std::mutex recordMutex;
std::vector<RecordedCall> calls;

}  // namespace

bool InternetSetOptionW(void* hInternet, std::uint32_t dwOption, void* lpBuffer,
                        std::uint32_t dwBufferLength) {
    RecordedCall call;
    call.internetNull = hInternet == nullptr;
    call.dwOption = dwOption;
    call.bufferNull = lpBuffer == nullptr;
    call.dwBufferLength = dwBufferLength;
    if (dwOption == INTERNET_OPTION_PER_CONNECTION_OPTION && lpBuffer) {
        const auto* list = static_cast<const INTERNET_PER_CONN_OPTION_LIST*>(lpBuffer);
        call.dwSize = list->dwSize;
        call.connectionNull = list->pszConnection == nullptr;
        call.dwOptionCount = list->dwOptionCount;
        call.dwOptionError = list->dwOptionError;
        for (std::uint32_t n = 0; list->pOptions && n < list->dwOptionCount; ++n) {
            const INTERNET_PER_CONN_OPTION& option = list->pOptions[n];
            RecordedOption recorded;
            recorded.dwOption = option.dwOption;
            if (option.dwOption == INTERNET_PER_CONN_PROXY_SERVER ||
                option.dwOption == INTERNET_PER_CONN_PROXY_BYPASS) {
                if (option.Value.pszValue) {
                    recorded.text = std::u16string(option.Value.pszValue);
                }
            } else {
                recorded.dwValue = option.Value.dwValue;
            }
            call.options.push_back(std::move(recorded));
        }
    }
    std::lock_guard lock(recordMutex);
    calls.push_back(std::move(call));
    return true;
}

std::vector<RecordedCall> recordedCalls() {
    std::lock_guard lock(recordMutex);
    return calls;
}

void clearRecordedCalls() {
    std::lock_guard lock(recordMutex);
    calls.clear();
}

}  // namespace kestrix::wininet
