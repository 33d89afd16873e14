/*
 * Parses a request body once and hands out its members with a type check at each access. Lookups
 * go through find, whose null pointer means an absent member; the optional readers turn that into
 * nullopt. The required readers build on the optional ones and turn nullopt into BadRequest.
 */
#include "tools/devservice/RequestBody.h"

namespace kestrix::devservice {

RequestBody::RequestBody(const std::string& text) {
    // The last argument turns the parser's exceptions off: a syntax error, or an empty body, gives
    // a discarded value, so the caller sees BadRequest and not the library's own error.
    value_ = nlohmann::json::parse(text, nullptr, false);
    if (value_.is_discarded()) {
        throw BadRequest("the body is not JSON");
    }
    if (!value_.is_object()) {
        throw BadRequest("the body is not a JSON object");
    }
}

// The pointer leads into value_, so it must not outlive this object. A member whose value is null
// is still found.
const nlohmann::json* RequestBody::find(const std::string& name) const {
    const auto it = value_.find(name);
    return it == value_.end() ? nullptr : &*it;
}

bool RequestBody::has(const std::string& name) const {
    return find(name) != nullptr;
}

std::string RequestBody::text(const std::string& name) const {
    auto value = optionalText(name);
    if (!value) {
        throw BadRequest("missing member \"" + name + "\"");
    }
    return *value;
}

void RequestBody::requireTexts(std::initializer_list<const char*> names) const {
    for (const char* name : names) {
        // Called only for its throw; the first bad name in the given order is the one reported.
        text(name);
    }
}

std::optional<std::string> RequestBody::optionalText(const std::string& name) const {
    const auto* member = find(name);
    if (!member) {
        return std::nullopt;
    }
    if (!member->is_string()) {
        throw BadRequest("member \"" + name + "\" must be a text");
    }
    return member->get<std::string>();
}

std::optional<std::string> RequestBody::nullableText(const std::string& name) const {
    const auto* member = find(name);
    // Only null is handled here; an absent member gives nullopt below, and a number still throws.
    if (member && member->is_null()) {
        return std::nullopt;
    }
    return optionalText(name);
}

std::optional<std::int64_t> RequestBody::optionalInteger(const std::string& name) const {
    const auto* member = find(name);
    if (!member) {
        return std::nullopt;
    }
    // No conversion takes place: 3.0 and "3" are both refused.
    if (!member->is_number_integer()) {
        throw BadRequest("member \"" + name + "\" must be an integer");
    }
    return member->get<std::int64_t>();
}

std::optional<bool> RequestBody::optionalBool(const std::string& name) const {
    const auto* member = find(name);
    if (!member) {
        return std::nullopt;
    }
    if (!member->is_boolean()) {
        throw BadRequest("member \"" + name + "\" must be true or false");
    }
    return member->get<bool>();
}

nlohmann::json RequestBody::id(const std::string& name) const {
    auto value = optionalId(name);
    if (!value) {
        throw BadRequest("missing member \"" + name + "\"");
    }
    return *value;
}

std::optional<nlohmann::json> RequestBody::optionalId(const std::string& name) const {
    const auto* member = find(name);
    if (!member) {
        return std::nullopt;
    }
    if (!member->is_number_integer() && !member->is_string()) {
        throw BadRequest("member \"" + name + "\" must be an integer or a text");
    }
    return *member;
}

std::string idText(const nlohmann::json& id) {
    // dump() would keep a text's quotes, so "7" is unwrapped first and gives the same key as 7.
    return id.is_string() ? id.get<std::string>() : id.dump();
}

}  // namespace kestrix::devservice
