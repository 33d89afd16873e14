#pragma once

// The record every service operation returns: "code" (200 is success),
// "message" (shown to the user on failure) and "data" (the payload).

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace kestrix {

using ApiResult = nlohmann::ordered_json;

// An answer that lacks a member its reader needs, or has it in the wrong type.
class MalformedAnswer : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The integer "code" of a result; throws MalformedAnswer when there is none.
int resultCode(const ApiResult& result);

// A copy of a request body with the "password" and "key" values masked, for logs.
std::string maskedForLog(const nlohmann::ordered_json& body);

}  // namespace kestrix
