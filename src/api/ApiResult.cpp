/*
 * Reads an answer's code with its shape checked first, and masks secrets on a copy so that the
 * body to be sent stays intact.
 */
#include "src/api/ApiResult.h"

namespace kestrix {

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
    nlohmann::ordered_json copy = body;
    if (copy.is_object()) {
        for (const char* secret : {"password", "key"}) {
            if (copy.contains(secret)) {
                copy[secret] = "******";
            }
        }
    }
    // Invalid UTF-8 is replaced, where the default handler would throw.
    return copy.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kestrix
