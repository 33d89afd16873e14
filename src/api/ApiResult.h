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

// A request body or an answer as a log line may show it: the values of the
// members known to be harmless as they are, every other value masked, in
// records and lists at any depth.
std::string maskedForLog(const nlohmann::ordered_json& body);

}  // namespace kestrix
