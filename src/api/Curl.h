#pragma once

// A libcurl handle set up the way every request of the client needs it.

#include <curl/curl.h>

#include <memory>
#include <string>

namespace kestrix::curl {

struct HandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Handle = std::unique_ptr<CURL, HandleDeleter>;

// A fresh handle for `url`: TLS verified against the resource folder's CA
// bundle only, a new connection that is not kept, no signals, bounded time.
// Throws std::runtime_error when libcurl cannot make one.
Handle open(const std::string& url);

// Throws std::runtime_error with libcurl's description when `code` is an error.
void check(CURLcode code);

}  // namespace kestrix::curl
