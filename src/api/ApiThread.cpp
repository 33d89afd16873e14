/*
 * Runs a request on a detached thread: start creates a shared worker, run picks the flow by event
 * id, and post hands the result to EventRegistry under the target's registration id. The request
 * flows call resultCode before posting, which stops malformed answers but lets failure codes
 * through to the receiver. A standard exception from any step ends in run's catch, because one
 * leaving the thread would terminate the process. Workers share the clock, guarded by a mutex, and
 * the account id in Settings.
 */
#include "src/api/ApiThread.h"

#include <mutex>
#include <thread>

#include "src/api/Api.h"
#include "src/api/ApiEvent.h"
#include "src/log/Log.h"
#include "src/settings/Settings.h"

namespace kestrix {
namespace {

using Json = nlohmann::ordered_json;

std::mutex clockMutex;
std::shared_ptr<const Clock> workerClock = Clock::wall();

}  // namespace

// Hands out a shared copy, so a timer that is still sleeping keeps its clock alive after setClock
// installs another.
std::shared_ptr<const Clock> ApiThread::clock() {
    std::lock_guard lock(clockMutex);
    return workerClock;
}

namespace {

// The new account id of a registration answered 200; MalformedAnswer without one.
Json registeredUid(const ApiResult& result) {
    // The checks run from the outside in: reading a missing key of a const JSON value with [] is
    // undefined, so contains must come first.
    if (!result.contains("data") || !result["data"].is_object() || !result["data"].contains("uid")) {
        throw MalformedAnswer("registration without \"uid\" in \"data\"");
    }
    return result["data"]["uid"];
}

// Registers the device; on success switches `uid` and signs in with it.
ApiResult registerThenSignIn() {
    ApiResult result = Api::requestRegister();
    if (resultCode(result) == 200) {
        // The new id must be stored before the sign-in, which reads it from Settings. A
        // registration with any other code skips both and is returned as it is.
        Settings::setUid(registeredUid(result));
        result = Api::requestLoginByUid();
        // Called only for its exception, so a malformed sign-in answer is not posted.
        resultCode(result);
    }
    return result;
}

std::string textParam(const Json& params, const char* name) {
    const auto it = params.find(name);
    if (it == params.end() || !it->is_string()) {
        throw MalformedAnswer(std::string("parameter \"") + name + "\" is not a text");
    }
    return it->get<std::string>();
}

}  // namespace

ApiThread::ApiThread(wxEventType eventId, Json params, EventTarget* wxObject)
    : eventId(eventId),
      params(std::move(params)),
      targetId(wxObject ? wxObject->registrationId() : 0) {}

std::shared_ptr<ApiThread> ApiThread::start(wxEventType eventId, Json params,
                                            EventTarget* wxObject) {
    auto worker = std::make_shared<ApiThread>(eventId, std::move(params), wxObject);
    // The lambda's shared pointer keeps the worker alive until run returns, even if the starter
    // drops its own.
    std::thread([worker] { worker->run(); }).detach();
    return worker;
}

void ApiThread::setClock(std::shared_ptr<const Clock> clock) {
    std::lock_guard lock(clockMutex);
    workerClock = clock ? std::move(clock) : Clock::wall();
}

void ApiThread::post(ApiResult result) const {
    EventRegistry::post(targetId, ApiEvent(eventId, std::move(result)));
}

void ApiThread::run() {
    try {
        if (eventId == EVENT_TIMER_ID) {
            const auto delay = params.value("delay", Json());
            if (!delay.is_number_integer()) {
                throw MalformedAnswer("timer without an integer \"delay\"");
            }
            _scheduleTime(textParam(params, "cmd"), delay.get<long long>());
        } else if (eventId == EVENT_QRCODE_LOGIN_ID) {
            _doQrcodeLogin();
        } else if (eventId == EVENT_UUID_LOGIN_ID) {
            post(registerThenSignIn());
        } else if (eventId == EVENT_UID_LOGIN_ID) {
            ApiResult result = Api::requestLoginByUid();
            // A 404 leads to a new registration, which replaces the stored id; any other code is
            // posted unchanged.
            if (resultCode(result) == 404) {
                result = registerThenSignIn();
            }
            post(std::move(result));
        } else if (eventId == EVENT_EMAIL_LOGIN_ID) {
            ApiResult result =
                Api::requestLoginByEmail(textParam(params, "email"), textParam(params, "password"));
            resultCode(result);
            post(std::move(result));
        } else if (eventId == EVENT_CHECK_UPDATE_ID) {
            _checkUpdate();
        } else if (eventId == EVENT_UPDATE_ID) {
            _doUpdate();
        } else if (eventId == EVENT_LOGOUT_ID) {
            ApiResult result = Api::requestLogout();
            resultCode(result);
            post(std::move(result));
        } else if (eventId == EVENT_REQUEST_REGISTER_NODE_ID) {
            // A missing "ip" is sent as null and does not end the worker.
            ApiResult result = Api::requestRegisterNode(params.value("ip", Json()));
            resultCode(result);
            post(std::move(result));
        } else if (eventId == EVENT_REQUEST_NODES_ID) {
            ApiResult result = Api::get_nodes();
            resultCode(result);
            post(std::move(result));
        }
    } catch (const std::exception&) {
        // A malformed answer (or parameter) ends this worker quietly; the
        // starter stays in the state it set when it started the request.
    }
}

void ApiThread::_scheduleTime(const std::string& cmd, long long delay) {
    LOG_DEBUG("ApiThread._scheduleTime delay=" + std::to_string(delay));
    // A delay of zero or less cancels the action instead of running it at once.
    if (delay <= 0) {
        return;
    }
    const auto clock = ApiThread::clock();
    const auto target = clock->now() + std::chrono::seconds(delay);
    // Sleep in bounded steps against the wall clock, so that a clock change
    // or a suspended machine is noticed at the next wake-up.
    for (auto now = clock->now(); now < target; now = clock->now()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(target - now);
        // A delay of 150 s sleeps 60 s, 60 s and then 30.001 s. The extra millisecond makes up for
        // the cast rounding down: with 0.4 ms left, the sleep would otherwise be 0 and the loop
        // would spin.
        clock->sleepFor(std::min<std::chrono::milliseconds>(left + std::chrono::milliseconds(1),
                                                            std::chrono::minutes(1)));
    }
    _scheduleTimeAction(cmd);
}

void ApiThread::_scheduleTimeAction(const std::string& cmd) {
    if (cmd == TIMER_CMD_VERIFY_USER) {
        ApiResult result = Api::requestLoginByUid();
        resultCode(result);
        // Both timer commands arrive under the same event id, so the receiver needs "cmd" to tell
        // them apart. An unknown command posts nothing.
        result["cmd"] = TIMER_CMD_VERIFY_USER;
        post(std::move(result));
    } else if (cmd == TIMER_CMD_AUTO_LOGOUT) {
        // Only a notice is posted; no logout request is sent from here.
        post({{"code", 200}, {"message", "ok"}, {"cmd", TIMER_CMD_AUTO_LOGOUT}});
    }
}

}  // namespace kestrix
