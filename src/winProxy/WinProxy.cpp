#include "src/winProxy/WinProxy.h"

#include "src/platform/WinText.h"
#include "src/winProxy/WinInet.h"

namespace kestrix {

void WinProxy::open(const std::string& host, int port, const std::string& white_list) {
    set_proxy_settings(host, port, white_list, true);
}

void WinProxy::close() {
    set_proxy_settings("", 0, "", false);
}

void WinProxy::set_proxy_settings(const std::string& ip, int port, const std::string& white_list,
                                  bool on) {
    using namespace wininet;
    // WinINet reads the texts during the call; they only need to outlive it.
    std::u16string server = win::toUtf16(ip + ":" + std::to_string(port));
    std::u16string bypass = win::toUtf16(white_list);

    INTERNET_PER_CONN_OPTION options[3] = {};
    options[0].dwOption = INTERNET_PER_CONN_FLAGS;
    options[0].Value.dwValue = on ? PROXY_TYPE_PROXY : PROXY_TYPE_DIRECT;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[1].Value.pszValue = on ? server.data() : nullptr;
    options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    options[2].Value.pszValue = bypass.data();

    INTERNET_PER_CONN_OPTION_LIST list{};
    list.dwSize = sizeof list;
    list.pszConnection = nullptr;
    list.dwOptionCount = on ? 3 : 2;
    list.dwOptionError = 0;
    list.pOptions = options;

    InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list);
    InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

}  // namespace kestrix
