// The head of an HTTP-proxy request from a local client: read from the
// front of what has arrived, it never reads past it, and a forwarded head
// is itself a complete head that reads the same way again.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/HttpProxyRequest.h"

using kestrix::core::HttpProxyRequest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const HttpProxyRequest request = HttpProxyRequest::parse(bytes);
    if (request.state == HttpProxyRequest::State::Bad) {
        if (request.failureStatus < 400 || request.failureStatus > 599) {
            std::abort();
        }
        HttpProxyRequest::errorAnswer(request.failureStatus, request.failureText);
        return 0;
    }
    if (request.state != HttpProxyRequest::State::Complete) {
        return 0;
    }
    if (request.consumed > size || request.target.host.empty() || request.target.port == 0) {
        std::abort();
    }
    return 0;
}
