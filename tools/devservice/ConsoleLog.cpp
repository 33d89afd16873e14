/*
 * Builds one console line per request and hides secret values before they reach the output.
 * request() joins the method, path, masked query, outcome and masked body, then hands the finished
 * line to note(), which holds the mutex while writing. The masking functions keep no state and
 * need no lock.
 */
#include "tools/devservice/ConsoleLog.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace kestrix::devservice {
namespace {

// The device id is a secret too: it is the device's password on the relays.
bool isSecretName(const std::string& name) {
    return name == "password" || name == "key" || name == "uuid";
}

// Walks objects and arrays to any depth. A secret member is replaced whole, even when its value is
// an object or a number, so nothing below it is visited.
void maskSecrets(nlohmann::ordered_json& value) {
    if (value.is_object()) {
        for (auto& [name, member] : value.items()) {
            if (isSecretName(name)) {
                member = ConsoleLog::kMask;
            } else {
                maskSecrets(member);
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) {
            maskSecrets(element);
        }
    }
}

}  // namespace

std::string ConsoleLog::maskedBody(const std::string& body) {
    if (body.empty()) {
        return "";
    }
    auto value = nlohmann::ordered_json::parse(body, nullptr, false);
    if (value.is_discarded()) {
        return "<" + std::to_string(body.size()) + " bytes, not JSON>";
    }
    maskSecrets(value);
    // Without indentation and with non-ASCII characters escaped, the body stays on one line of
    // plain ASCII.
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string ConsoleLog::maskedQuery(const std::string& query) {
    std::string result;
    std::size_t start = 0;
    // The "<=" lets an empty last pair through, so "a=1&" keeps its "&". For "a=1&key=x" the pairs
    // start at 0 and 4; the next start, 10, exceeds the size of 9 and ends the loop.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) {
            end = query.size();
        }
        const std::string pair = query.substr(start, end - start);
        const auto equals = pair.find('=');
        if (start > 0) {
            result += '&';
        }
        if (equals != std::string::npos && isSecretName(pair.substr(0, equals))) {
            result += pair.substr(0, equals + 1) + kMask;
        } else {
            result += pair;
        }
        start = end + 1;
    }
    return result;
}

void ConsoleLog::request(const std::string& method, const std::string& path,
                         const std::string& query, const std::string& body,
                         const std::string& outcome) {
    std::string line = method + " " + path;
    if (!query.empty()) {
        line += "?" + maskedQuery(query);
    }
    line += " -> " + outcome;
    const std::string shown = maskedBody(body);
    if (!shown.empty()) {
        line += " " + shown;
    }
    note(line);
}

void ConsoleLog::note(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fputs((text + "\n").c_str(), stdout);
    // Flushed per line so that a reader behind a pipe sees it at once.
    std::fflush(stdout);
}

}  // namespace kestrix::devservice
