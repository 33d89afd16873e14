#include "src/api/Network.h"

#include "src/api/Curl.h"
#include "src/fileTools/JsonText.h"
#include "src/log/Log.h"
#include "src/settings/Settings.h"

namespace kestrix {
namespace {

// No answer of the service comes near this; a larger one is refused, not held.
constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

// libcurl calls this for each piece of the body as it arrives. The limit is tested before the
// piece is added, so the string stays within it: with 16,777,000 bytes held, 216 more are accepted
// and 217 end the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* sink) {
    auto* body = static_cast<std::string*>(sink);
    if (body->size() + size * count > kMaxAnswerBytes) {
        return 0;  // libcurl ends the transfer with a write error
    }
    body->append(data, size * count);
    return size * count;
}

// Sends the prepared request and parses its body as JSON; throws on failure.
ApiResult exchange(CURL* handle) {
    // libcurl writes here through a raw pointer, so the string has to live until curl_easy_perform
    // returns, when the transfer is over.
    std::string body;
    curl::check(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect));
    curl::check(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body));
    curl::check(curl_easy_perform(handle));
    if (body.empty()) {
        throw std::runtime_error("empty answer");
    }
    return jsontext::parse(body);
}

ApiResult failed() {
    return {{"code", -1}, {"message", Settings::get_text("err_invalid")}};
}

std::string escapeQuery(CURL* handle, const nlohmann::ordered_json& params) {
    std::string query;
    for (const auto& [name, value] : params.items()) {
        // Strings go in bare, since dump() would wrap them in quotes; other values go in as JSON
        // text. {"page": 2, "name": "a b"} becomes page=2&name=a%20b.
        const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
        char* n = curl_easy_escape(handle, name.c_str(), static_cast<int>(name.size()));
        char* v = curl_easy_escape(handle, text.c_str(), static_cast<int>(text.size()));
        query += (query.empty() ? "" : "&") + std::string(n) + "=" + v;
        curl_free(n);
        curl_free(v);
    }
    return query;
}

}  // namespace

ApiResult Network::get(const std::string& url, const nlohmann::ordered_json& params) {
    const std::string line = "Network get url=" + url + "; params=" + maskedForLog(params);
    LOG_DEBUG(line);
    try {
        auto handle = curl::open(url);
        if (params.is_object() && !params.empty()) {
            const std::string full = url + "?" + escapeQuery(handle.get(), params);
            curl::check(curl_easy_setopt(handle.get(), CURLOPT_URL, full.c_str()));
        }
        ApiResult result = exchange(handle.get());
        LOG_DEBUG(line + "; response=" + maskedForLog(result));
        return result;
    } catch (const std::exception& e) {
        LOG_ERROR(line + "; error=" + e.what());
        return failed();
    }
}

ApiResult Network::post(const std::string& url, const nlohmann::ordered_json& data) {
    const std::string line = "Network post url=" + url + "; data=" + maskedForLog(data);
    LOG_DEBUG(line);
    try {
        auto handle = curl::open(url);
        const std::string body = jsontext::dump(data, jsontext::Chars::Ascii);
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(
            headers, curl_slist_free_all);
        curl::check(curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers));
        curl::check(curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, body.c_str()));
        curl::check(curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDSIZE,
                                     static_cast<long>(body.size())));
        ApiResult result = exchange(handle.get());
        LOG_DEBUG(line + "; response=" + maskedForLog(result));
        return result;
    } catch (const std::exception& e) {
        LOG_ERROR(line + ";error=" + e.what());
        return failed();
    }
}

}  // namespace kestrix
