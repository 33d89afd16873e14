/*
 * Builds libcurl handles with one common set of options. Each option goes through check, so a
 * handle that open returns has accepted all of them.
 */
#include "src/api/Curl.h"

#include <mutex>
#include <stdexcept>

#include "src/settings/Settings.h"

namespace kestrix::curl {

void check(CURLcode code) {
    if (code != CURLE_OK) {
        throw std::runtime_error(curl_easy_strerror(code));
    }
}

Handle open(const std::string& url) {
    static std::once_flag global;
    // The global setup must happen once before the first handle; call_once makes other threads
    // wait until it is done.
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    // Owned from the start, so a check that throws below still frees the handle.
    Handle handle(curl_easy_init());
    if (!handle) {
        throw std::runtime_error("libcurl cannot create a request");
    }
    CURL* h = handle.get();
    check(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
    check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    check(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L));
    // Bounds the whole transfer, the connecting included.
    check(curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L));
    check(curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L));
    check(curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L));
    check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    // Only the bundle that comes with the client; the system's folder of
    // certificates is switched off.
    check(curl_easy_setopt(h, CURLOPT_CAINFO, Settings::CA_BUNDLE_PATH.string().c_str()));
    check(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
    check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http"));
    return handle;
}

}  // namespace kestrix::curl
