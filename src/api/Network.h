#pragma once

// The two request primitives over HTTPS. Each call opens its own connection,
// keeps no cookies, trusts only the CA bundle of the resource folder, and
// turns every local failure (no connection, TLS, time-out, an empty or
// non-JSON body) into {"code": -1, "message": err_invalid}. A JSON body is
// returned whatever the HTTP status. Never throws; safe on any thread.

#include <string>

#include "src/api/ApiResult.h"

namespace kestrix {

class Network {
public:
    static ApiResult get(const std::string& url, const nlohmann::ordered_json& params);
    static ApiResult post(const std::string& url, const nlohmann::ordered_json& data);
};

}  // namespace kestrix
