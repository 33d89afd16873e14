/*
 * Lets a test steer the service from outside by changing the store, the override table and the
 * request log it is given by reference. handle() chooses by method and path; POST bodies are
 * parsed there and passed on to the member functions. qr() plays the phone's part in a QR sign-in,
 * settling a code whose state the service API reports to the waiting client.
 */
#include "tools/devservice/ControlHandlers.h"

#include "tools/devservice/OverrideTable.h"
#include "tools/devservice/RequestBody.h"
#include "tools/devservice/RequestLog.h"
#include "tools/devservice/ServiceStore.h"

#include "src/crypt/Aescrypt.h"

namespace kestrix::devservice {
namespace {

std::optional<int> smallInteger(const RequestBody& body, const char* name) {
    const auto value = body.optionalInteger(name);
    if (!value) {
        return std::nullopt;
    }
    // Both limits are allowed and lie well within int, so the cast below loses nothing: 1000000
    // passes, 1000001 throws.
    if (*value < -1'000'000 || *value > 1'000'000) {
        throw BadRequest(std::string("\"") + name + "\" is out of range");
    }
    return static_cast<int>(*value);
}

}  // namespace

ControlHandlers::ControlHandlers(ServiceStore& store, OverrideTable& overrides, RequestLog& log)
    : store_(store), overrides_(overrides), log_(log) {}

Answer ControlHandlers::handle(const std::string& method, const std::string& path,
                               const std::string& bodyText) {
    if (method == "GET" || method == "HEAD") {
        if (path == "/requests") {
            // The read requests answer with bare JSON, without the "code", "message" and "data"
            // members that Answer::ok() adds. For {"codes": ...} the console therefore shows just
            // "(HTTP 200)".
            Answer answer;
            answer.json = log_.toJson();
            return answer;
        }
        if (path == "/qr") {
            Answer answer;
            answer.json = {{"codes", store_.qrCodes()}};
            return answer;
        }
        if (path == "/devices") {
            Answer answer;
            answer.json = {{"devices", store_.devices()}};
            return answer;
        }
        return Answer::error(404, "no control GET " + path, 404);
    }
    // Other methods get 405 whatever the path is, while a GET for a POST path such as "/reset" has
    // already ended in the 404 above.
    if (method != "POST") {
        return Answer::error(405, "control requests are GET or POST", 405);
    }
    if (path == "/reset") {
        return reset();
    }
    if (path == "/override") {
        overrides_.add(Override::fromJson(bodyText));
        return Answer::ok();
    }
    if (path == "/user") {
        return user(RequestBody(bodyText));
    }
    if (path == "/qr") {
        return qr(RequestBody(bodyText));
    }
    if (path == "/version") {
        return version(RequestBody(bodyText));
    }
    return Answer::error(404, "no control POST " + path, 404);
}

Answer ControlHandlers::reset() {
    overrides_.clear();
    log_.clear();
    store_.reset();
    return Answer::ok();
}

Answer ControlHandlers::user(const RequestBody& body) {
    UserChange change;
    change.uid = body.optionalId("uid");
    // Assigned only when the member is present, so a request that does not mention "email" leaves
    // the field at its default instead of passing on a null.
    if (body.has("email")) {
        change.email = body.nullableText("email");
    }
    change.password = body.optionalText("password");
    change.member_type = smallInteger(body, "member_type");
    change.white_type = smallInteger(body, "white_type");
    // Read directly, not through smallInteger(), so the limit of one million does not apply to it.
    change.member_validity_time = body.optionalInteger("member_validity_time");
    return Answer::ok(store_.putUser(change).toJson());
}

namespace {

// What the phone app does with the text it scans: drop the line breaks,
// decode and decrypt with the common key, and read the code from the record.
std::string codeFromPayload(const std::string& payload) {
    std::string text;
    for (const char c : payload) {
        if (c != '\n' && c != '\r') {
            text += c;
        }
    }
    nlohmann::json record;
    try {
        // One try block covers decryption and parsing, so a failure in either becomes a
        // BadRequest, which the server answers with 400 instead of 500.
        record = nlohmann::json::parse(kestrix::Aescrypt().aesdecrypt(text));
    } catch (const std::exception& e) {
        throw BadRequest(std::string("the payload does not decrypt to JSON: ") + e.what());
    }
    // "uuid" and "package_id" must be there although only "code" is used. Checking first also
    // matters for the lookup below: operator[] on a non-const object would insert a null for a
    // missing name.
    if (!record.is_object() || !record.contains("code") || !record.contains("uuid") ||
        !record.contains("package_id")) {
        throw BadRequest("the payload lacks \"code\", \"uuid\" or \"package_id\"");
    }
    return idText(record["code"]);
}

}  // namespace

Answer ControlHandlers::qr(const RequestBody& body) {
    // "payload" wins when both members are given; "code" is then not looked at.
    const std::string code =
        body.has("payload") ? codeFromPayload(body.text("payload")) : idText(body.id("code"));
    const std::string action = body.text("action");
    QrStatus answer;
    if (action == "confirm") {
        answer = QrStatus::Confirmed;
    } else if (action == "refuse") {
        answer = QrStatus::Refused;
    } else if (action == "expire") {
        answer = QrStatus::Expired;
    } else {
        // Thrown before the store is called, so a misspelt action leaves the code in its present
        // state.
        throw BadRequest("\"action\" must be confirm, refuse or expire");
    }
    if (!store_.answerQr(code, answer, body.optionalId("uid"))) {
        // The 404 is the JSON code, sent with HTTP 200. The longer text is for "confirm", which
        // can also fail for want of a user.
        return Answer::error(404, answer == QrStatus::Confirmed
                                      ? "unknown code, or no user with that uid"
                                      : "unknown code");
    }
    return Answer::ok();
}

Answer ControlHandlers::version(const RequestBody& body) {
    store_.setVersion(body.text("current_version"));
    return Answer::ok();
}

}  // namespace kestrix::devservice
