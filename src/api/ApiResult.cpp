#include "src/api/ApiResult.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace kestrix {
namespace {

// Members whose values say nothing that signs anyone in or stands for the
// device: shown as they are, and looked into when they hold a record or a
// list. "data" is looked into when it holds a record or a list, and masked
// when it holds anything else (a configuration text). Every other member
// ("uuid", which is the device's password on every relay, "uid", "key",
// "password", a node's password, a sign-in "code", a configuration text,
// and whatever the service may add) is shown as the mask, whole.
constexpr std::array<std::string_view, 17> kShown{"code",
                                                  "message",
                                                  "status",
                                                  "type",
                                                  "id",
                                                  "name",
                                                  "country",
                                                  "ip",
                                                  "host",
                                                  "port",
                                                  "email",
                                                  "platform_id",
                                                  "package_id",
                                                  "member_type",
                                                  "white_type",
                                                  "member_validity_time",
                                                  "current_version"};
constexpr std::string_view kLookedInto = "data";
const char* const kMask = "******";

bool shown(std::string_view name) {
    return std::find(kShown.begin(), kShown.end(), name) != kShown.end();
}

nlohmann::ordered_json maskedMember(std::string_view name, const nlohmann::ordered_json& value);

// A record's members are masked each by its name, a list's items as the list
// is; any other value is shown only when `harmless`.
nlohmann::ordered_json maskedValue(const nlohmann::ordered_json& value, bool harmless) {
    if (value.is_object()) {
        nlohmann::ordered_json copy = nlohmann::ordered_json::object();
        for (const auto& [member, inner] : value.items()) {
            copy[member] = maskedMember(member, inner);
        }
        return copy;
    }
    if (value.is_array()) {
        nlohmann::ordered_json copy = nlohmann::ordered_json::array();
        for (const auto& inner : value) {
            copy.push_back(maskedValue(inner, harmless));
        }
        return copy;
    }
    return harmless ? value : nlohmann::ordered_json(kMask);
}

nlohmann::ordered_json maskedMember(std::string_view name, const nlohmann::ordered_json& value) {
    if (name == kLookedInto) {
        return maskedValue(value, false);
    }
    return shown(name) ? maskedValue(value, true) : nlohmann::ordered_json(kMask);
}

}  // namespace

int resultCode(const ApiResult& result) {
    if (!result.is_object()) {
        throw MalformedAnswer("the answer is not a JSON object");
    }
    const auto it = result.find("code");
    // A code of "200" as text or 200.0 is refused too.
    if (it == result.end() || !it->is_number_integer()) {
        throw MalformedAnswer("the answer has no integer \"code\"");
    }
    return it->get<int>();
}

std::string maskedForLog(const nlohmann::ordered_json& body) {
    // A body that is not a record is looked into as "data" is; a bare value
    // could be anything.
    return maskedValue(body, false)
        .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kestrix
