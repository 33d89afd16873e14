#pragma once

// A request body read as a JSON object, with typed access to its members.
// Every access that does not find what it needs throws BadRequest, which the
// server turns into {"code": 400, "message": ...}.

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace kestrix::devservice {

class BadRequest : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RequestBody {
public:
    // Throws BadRequest when `text` is not a JSON object.
    explicit RequestBody(const std::string& text);

    bool has(const std::string& name) const;
    const nlohmann::json& json() const { return value_; }

    // A required text member.
    std::string text(const std::string& name) const;
    // Checks that each of these members is there and is a text.
    void requireTexts(std::initializer_list<const char*> names) const;
    std::optional<std::string> optionalText(const std::string& name) const;
    // A text member that may also be null; nullopt for null or absent.
    std::optional<std::string> nullableText(const std::string& name) const;
    std::optional<std::int64_t> optionalInteger(const std::string& name) const;
    std::optional<bool> optionalBool(const std::string& name) const;
    // An id as clients send it back: an integer or a text. Returned as given.
    nlohmann::json id(const std::string& name) const;
    std::optional<nlohmann::json> optionalId(const std::string& name) const;

private:
    const nlohmann::json* find(const std::string& name) const;
    nlohmann::json value_;
};

// One text per id, so that 7 and "7" name the same record.
std::string idText(const nlohmann::json& id);

}  // namespace kestrix::devservice
