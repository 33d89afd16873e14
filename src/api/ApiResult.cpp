#include "src/api/ApiResult.h"

#include <array>
#include <string_view>

namespace kestrix {
namespace {

// Members whose values say nothing that signs anyone in or names the device:
// shown as they are. "data" and the members of a node record or user record
// that hold further records are looked into, member by member. Everything
// else ("uuid", which is the device's password on every relay, "uid",
// "key", "password", a sign-in "code", a configuration text, and whatever
// the service may add) is shown as the mask.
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
    for (const auto known : kShown) {
        if (known == name) {
            return true;
        }
    }
    return false;
}

nlohmann::ordered_json masked(const nlohmann::ordered_json& value, std::string_view name, bool top);

// A record or a list is looked into; a value of any other type is shown only
// under a member known to be harmless.
nlohmann::ordered_json maskedValue(const nlohmann::ordered_json& value, bool harmless) {
    if (value.is_object()) {
        nlohmann::ordered_json copy = nlohmann::ordered_json::object();
        for (const auto& [member, inner] : value.items()) {
            copy[member] = masked(inner, member, false);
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

nlohmann::ordered_json masked(const nlohmann::ordered_json& value, std::string_view name,
                              bool top) {
    if (top) {
        // A body or answer that is not a record: a list of records is looked
        // into, a bare value could be anything.
        return maskedValue(value, false);
    }
    if (name == kLookedInto) {
        return value.is_structured() ? maskedValue(value, false) : nlohmann::ordered_json(kMask);
    }
    if (!shown(name)) {
        return kMask;
    }
    return maskedValue(value, true);
}

}  // namespace

int resultCode(const ApiResult& result) {
    if (!result.is_object()) {
        throw MalformedAnswer("the answer is not a JSON object");
    }
    const auto it = result.find("code");
    if (it == result.end() || !it->is_number_integer()) {
        throw MalformedAnswer("the answer has no integer \"code\"");
    }
    return it->get<int>();
}

std::string maskedForLog(const nlohmann::ordered_json& body) {
    return masked(body, {}, true)
        .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kestrix
