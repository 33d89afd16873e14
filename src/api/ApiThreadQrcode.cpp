// The QR-code sign-in flow of the request worker: get (or reuse) a code,
// draw its payload as code.png, then ask the service every 3 seconds whether
// the phone has answered, for at most 120 seconds or until cancelled.

#include <cmath>
#include <filesystem>

#include "src/api/Api.h"
#include "src/api/ApiEvent.h"
#include "src/api/ApiThread.h"
#include "src/crypt/Aescrypt.h"
#include "src/fileTools/FileTool.h"
#include "src/fileTools/JsonText.h"
#include "src/settings/Settings.h"

namespace kestrix {

// Seconds since the clock's epoch when the service last handed out a code, in the form secondsOf
// gives; 0.0 until this process has got one.
std::atomic<double> g_last_request_code_time{0.0};

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Used twice: as the age at which a stored code is dropped, and as the limit of one polling round.
// The round counts from its own start, so a code reused at 100 s may be polled until it is 220 s
// old.
constexpr auto kCodeLifetime = 120s;
constexpr auto kPollPause = 3s;

double secondsOf(Clock::time_point at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// Both files go together, because the code file alone decides whether _doQrcodeLogin asks for a
// new code.
void deleteQrFiles() {
    FileTool::deleteFile(Settings::VAN_QRCODE_CODE_PATH.string());
    FileTool::deleteFile(Settings::VAN_QRCODE_PATH.string());
}

// The poll's status: a whole number (1 and 1.0 alike), or decimal digits as
// text.
long long statusOf(const Json& status) {
    if (status.is_number_integer()) {
        return status.get<long long>();
    }
    if (status.is_number_float()) {
        const double value = status.get<double>();
        // Below 1e15 a double holds each whole number exactly and the cast cannot overflow: 2.0
        // gives 2, while 1.5 and NaN fall through to the throw.
        if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
            return static_cast<long long>(value);
        }
    }
    if (status.is_string()) {
        const auto& text = status.get_ref<const std::string&>();
        // At most 17 digits always fit a long long, so stoll cannot run out of range. "01" gives
        // 1; "", "-1" and " 1" end in the throw.
        if (!text.empty() && text.size() < 18 &&
            text.find_first_not_of("0123456789") == std::string::npos) {
            return std::stoll(text);
        }
    }
    throw MalformedAnswer("a QR status that is not a whole number: " + status.dump());
}

}  // namespace

void ApiThread::postQrFailure(const std::string& message) const {
    post({{"code", 408}, {"message", message}, {"data", {{"type", CODE_FAILED}}}});
}

void ApiThread::_doQrcodeLogin() {
    const auto clock = ApiThread::clock();
    if (secondsOf(clock->now()) - g_last_request_code_time >=
        std::chrono::duration<double>(kCodeLifetime).count()) {
        deleteQrFiles();
    }

    Json code;
    if (!std::filesystem::exists(Settings::VAN_QRCODE_CODE_PATH)) {
        const ApiResult answer = Api::get_qrcode();
        if (resultCode(answer) != 200) {
            post(answer);
            return;
        }
        // Noted before the answer's shape is checked. A malformed answer leaves no code file, so
        // the next run asks again whatever this time says.
        g_last_request_code_time = secondsOf(clock->now());
        const Json data = answer.value("data", Json());
        if (!data.is_object() || !data.contains("code")) {
            throw MalformedAnswer("a QR code answer without \"code\" in \"data\"");
        }
        code = data["code"];
        const Json payload = {
            {"code", code}, {"uuid", Settings::uuid}, {"package_id", Settings::package_id}};
        FileTool::saveQrcode(Aescrypt().aesencrypt(jsontext::dump(payload, jsontext::Chars::Ascii)),
                             Settings::VAN_QRCODE_PATH.string());
        // Written after the image: this file makes the next run skip both the request and the
        // drawing, so it must not exist before code.png does.
        FileTool::saveJson({{"code", code}}, Settings::VAN_QRCODE_CODE_PATH.string());
    } else {
        const Json stored = FileTool::loadJson(Settings::VAN_QRCODE_CODE_PATH.string());
        if (!stored.is_object() || !stored.contains("code")) {
            throw MalformedAnswer("code.json without \"code\"");
        }
        code = stored["code"];
    }
    // Posted for a reused code as well, whose image is still there from the earlier run.
    post({{"code", 200}, {"data", {{"type", CODE_REQUEST_SUCCESS}}}});

    const auto pollingStarted = clock->now();
    // Cancelling leaves the loop without a post and keeps both files, so a later run can take up
    // the same code while it is young enough.
    while (!stopped) {
        if (clock->now() - pollingStarted >= kCodeLifetime) {
            deleteQrFiles();
            postQrFailure("time out");
            return;
        }
        const ApiResult poll = Api::login_with_code(code);
        // Any other result code is not final: the loop pauses and asks again until the time is up.
        if (resultCode(poll) == 200) {
            const Json data = poll.value("data", Json());
            if (!data.is_object()) {
                throw MalformedAnswer("a QR poll answer whose \"data\" is not an object");
            }
            if (!data.contains("status")) {
                deleteQrFiles();
                postQrFailure("qrcode has expired");
                return;
            }
            const long long status = statusOf(data["status"]);
            if (status == 1) {
                deleteQrFiles();
                post({{"code", 200}, {"data", {{"type", CODE_LOGIN_SUCCESS}, {"data", poll}}}});
                return;
            }
            // 2 means keep waiting; a status other than 1 and 2 ends the attempt.
            if (status != 2) {
                deleteQrFiles();
                postQrFailure("qrcode login failed");
                return;
            }
        }
        clock->sleepFor(kPollPause);
    }
}

}  // namespace kestrix
