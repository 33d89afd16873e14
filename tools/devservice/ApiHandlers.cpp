/*
 * Answers the "/v2" endpoints from a ServiceStore. handle() picks the endpoint by path, checks the
 * method, parses the body and passes it to one member function, which validates it, reads or
 * changes the store and returns an Answer. Registration, sign-in, sign-out and the node endpoints
 * compare the access key before they read anything else. QR sign-in spans two endpoints: one hands
 * out a code, and the other reports the state of that code each time the client asks.
 */
#include "tools/devservice/ApiHandlers.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "tools/devservice/RelayUsers.h"
#include "tools/devservice/RequestBody.h"
#include "tools/devservice/ServiceStore.h"

namespace kestrix::devservice {
namespace {

// The cipher text may come with the line breaks of MIME Base64.
std::string withoutSpace(std::string text) {
    // The lambda takes unsigned char because std::isspace is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    text.erase(std::remove_if(text.begin(), text.end(),
                              [](unsigned char c) { return std::isspace(c) != 0; }),
               text.end());
    return text;
}

// The 403 is the JSON code; the HTTP status stays at its default of 200.
const Answer kInvalidKey = Answer::error(403, "invalid key");

}  // namespace

ApiHandlers::ApiHandlers(ServiceStore& store, std::string keyText, RelayUsers* relayUsers)
    : store_(store), keyText_(withoutSpace(std::move(keyText))), relayUsers_(relayUsers) {}

bool ApiHandlers::keyMatches(const RequestBody& body) const {
    return withoutSpace(body.text("key")) == keyText_;
}

// The path is judged before the method: GET "/user/login" gives 405, while an unknown path gives
// 404 under any method. The body is parsed after both checks, so a malformed one cannot hide
// either error.
Answer ApiHandlers::handle(const std::string& method, const std::string& path,
                           const std::string& bodyText) {
    using Post = Answer (ApiHandlers::*)(const RequestBody&);
    static const std::map<std::string, Post> posts = {
        {"/user/register", &ApiHandlers::userRegister},
        {"/user/login", &ApiHandlers::userLogin},
        {"/user/logout", &ApiHandlers::userLogout},
        {"/node/register", &ApiHandlers::nodeRegister},
        {"/node/all", &ApiHandlers::nodeAll},
        {"/user/qr_code_login", &ApiHandlers::qrCodeLogin},
        {"/manage/get_config", &ApiHandlers::getConfig},
        {"/manage/version", &ApiHandlers::version},
    };
    if (path == "/user/qr_code") {
        if (method != "GET" && method != "HEAD") {
            return Answer::error(405, "use GET for " + path, 405);
        }
        return qrCode();
    }
    const auto it = posts.find(path);
    if (it == posts.end()) {
        return Answer::error(404, "no endpoint " + path, 404);
    }
    if (method != "POST") {
        return Answer::error(405, "use POST for " + path, 405);
    }
    const RequestBody body(bodyText);
    return (this->*(it->second))(body);
}

Answer ApiHandlers::userRegister(const RequestBody& body) {
    if (!keyMatches(body)) {
        return kInvalidKey;
    }
    const auto user =
        store_.registerDevice(body.text("uuid"), body.text("platform_id"), body.text("package_id"));
    return Answer::ok({{"uid", user.uid}});
}

Answer ApiHandlers::userLogin(const RequestBody& body) {
    if (!keyMatches(body)) {
        return kInvalidKey;
    }
    // Checked before either way of signing in, so an incomplete request fails before the store is
    // asked or changed.
    body.requireTexts({"uuid", "platform_id", "package_id"});
    if (body.has("email")) {
        const auto user = store_.signIn(body.text("email"), body.text("password"));
        if (!user) {
            return Answer::error(401, "The e-mail address or the password is incorrect");
        }
        // Reached after the password was accepted; a refused sign-in leaves the device's state as
        // it was.
        store_.markSignedIn(body.text("uuid"), user->uid);
        return Answer::ok(user->toJson());
    }
    const auto user = store_.userByUid(body.id("uid"));
    if (!user) {
        return Answer::error(404, "user not found");
    }
    store_.markSignedIn(body.text("uuid"), user->uid);
    return Answer::ok(user->toJson());
}

Answer ApiHandlers::userLogout(const RequestBody& body) {
    if (!keyMatches(body)) {
        return kInvalidKey;
    }
    // The value is not used; the call is made for its check of the member. The device in "uuid"
    // decides what is signed out.
    body.id("uid");
    body.requireTexts({"package_id"});
    store_.markSignedOut(body.text("uuid"));
    return Answer::ok();
}

Answer ApiHandlers::nodeRegister(const RequestBody& body) {
    if (!keyMatches(body)) {
        return kInvalidKey;
    }
    // These are read before the relays are told, so a body that fails here cannot leave a relay
    // knowing a device that the store never registered.
    const std::string uuid = body.text("uuid");
    const nlohmann::json uid = body.id("uid");
    const std::string ip = body.text("ip");
    // The client connects as soon as this is answered, so a relay of the
    // fleet must know the device by then; a device it cannot know is not
    // registered, and the client stays closed.
    if (relayUsers_ && !relayUsers_->addDevice(uuid, idText(uid))) {
        return Answer::error(503, "the relays cannot take the device now; try again later", 503);
    }
    store_.registerNode(uuid, uid, ip);
    return Answer::ok();
}

Answer ApiHandlers::nodeAll(const RequestBody& body) {
    if (!keyMatches(body)) {
        return kInvalidKey;
    }
    body.id("uid");
    return Answer::ok(store_.nodes());
}

Answer ApiHandlers::qrCode() {
    return Answer::ok({{"code", store_.newQrCode()}});
}

Answer ApiHandlers::qrCodeLogin(const RequestBody& body) {
    const auto state = store_.qrState(idText(body.id("code")));
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    switch (state.status) {
        case QrStatus::Waiting:
            data["status"] = 2;
            break;
        case QrStatus::Confirmed: {
            data["status"] = 1;
            // Held in a named variable because items() refers to the object for the whole loop.
            // The user's members land beside "status", not in an object of their own.
            const auto record = state.user->toJson();
            for (const auto& [name, value] : record.items()) {
                data[name] = value;
            }
            break;
        }
        case QrStatus::Refused:
            data["status"] = 3;
            break;
        // Both leave `data` an empty object, so the client sees code 200 without a "status" and
        // cannot tell an expired code from an unknown one.
        case QrStatus::Expired:
        case QrStatus::Unknown:
            break;
    }
    return Answer::ok(std::move(data));
}

Answer ApiHandlers::getConfig(const RequestBody& body) {
    body.requireTexts({"package_id"});
    // The argument is a C string, so "data" becomes a JSON string that itself holds JSON text, not
    // a nested object.
    return Answer::ok("{\"notice\": \"\"}");
}

Answer ApiHandlers::version(const RequestBody& body) {
    body.requireTexts({"package_id", "uuid"});
    return Answer::ok({{"current_version", store_.version()}});
}

}  // namespace kestrix::devservice
