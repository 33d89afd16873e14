#pragma once

// What one request gets back, before it is put on the wire. Handlers return
// an Answer instead of writing to the HTTP response, so the server can log
// the outcome and apply overrides in one place.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kestrix::devservice {

struct Answer {
    int httpStatus = 200;
    // The JSON answer {"code", "message", "data"}; members keep their order.
    nlohmann::ordered_json json;
    // Sent instead of `json`, byte for byte, as text/html.
    std::optional<std::string> raw;
    // Sent instead of `json`: the file's content, streamed.
    std::optional<std::filesystem::path> file;
    // Close the connection without sending anything.
    bool drop = false;

    static Answer ok(nlohmann::ordered_json data = nlohmann::ordered_json::object()) {
        Answer a;
        a.json = {{"code", 200}, {"message", "ok"}, {"data", std::move(data)}};
        return a;
    }

    static Answer error(int code, const std::string& message, int httpStatus = 200) {
        Answer a;
        a.httpStatus = httpStatus;
        a.json = {{"code", code}, {"message", message}};
        return a;
    }

    // How a log line shows the outcome: "403 (HTTP 200)", "raw (HTTP 500)".
    std::string outcome() const {
        const std::string http = "(HTTP " + std::to_string(httpStatus) + ")";
        if (drop) {
            return "dropped";
        }
        if (raw) {
            return "raw " + http;
        }
        if (file) {
            return "file " + http;
        }
        const auto code = json.is_object() ? json.find("code") : json.end();
        if (code != json.end() && code->is_number_integer()) {
            return std::to_string(code->get<int>()) + " " + http;
        }
        return http;
    }
};

}  // namespace kestrix::devservice
