// The local service's request readers: the body of every API and control
// endpoint, as the server hands it over (a BadRequest or any other
// exception becomes an error answer there), and the console log's masking.
// The first byte picks the endpoint, the rest is the body.

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "src/crypt/Aescrypt.h"
#include "tools/devservice/Answer.h"
#include "tools/devservice/ApiHandlers.h"
#include "tools/devservice/ConsoleLog.h"
#include "tools/devservice/ControlHandlers.h"
#include "tools/devservice/OverrideTable.h"
#include "tools/devservice/RequestBody.h"
#include "tools/devservice/RequestLog.h"
#include "tools/devservice/ServiceStore.h"

using namespace kestrix::devservice;

namespace {

struct Endpoint {
    bool control;
    const char* method;
    const char* path;
};

constexpr Endpoint kEndpoints[] = {
    {false, "POST", "/user/register"},   {false, "POST", "/user/login"},
    {false, "POST", "/user/logout"},     {false, "POST", "/node/register"},
    {false, "POST", "/node/all"},        {false, "POST", "/user/qr_code_login"},
    {false, "POST", "/manage/get_config"}, {false, "POST", "/manage/version"},
    {true, "POST", "/override"},         {true, "POST", "/user"},
    {true, "POST", "/qr"},               {true, "POST", "/version"},
};

struct Service {
    Service()
        : store(nlohmann::json::parse(R"([{"id": 1, "name": "Tokyo 1", "country": "Japan",
              "ip": "127.0.0.2", "host": "127.0.0.1", "port": 47444}])")),
          api(store, "fuzz-key"),
          control(store, overrides, log) {
        kestrix::Aescrypt::setCommonKey("0123456789abcdef");
    }
    ServiceStore store;
    OverrideTable overrides;
    RequestLog log;
    ApiHandlers api;
    ControlHandlers control;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Service service;
    if (size == 0) {
        return 0;
    }
    const Endpoint& endpoint = kEndpoints[data[0] % std::size(kEndpoints)];
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        const Answer answer = endpoint.control
                                  ? service.control.handle(endpoint.method, endpoint.path, body)
                                  : service.api.handle(endpoint.method, endpoint.path, body);
        answer.json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        // Answered 400 or 500 by the server.
    }
    ConsoleLog::maskedBody(body);
    // Users, codes and overrides pile up otherwise.
    service.store.reset();
    service.overrides.clear();
    service.log.clear();
    return 0;
}
