/*
 * Turns service operations into JSON bodies sent as blocking requests through Network, and
 * downloads files directly with libcurl. An endpoint call takes its path from the ApiType, url
 * puts the configured base before it, and the answer goes back to the caller without its code
 * being read here. For downloads, the file overload supplies a writer to the chunk overload, whose
 * libcurl callback decides from the HTTP status whether a chunk reaches that writer.
 */
#include "src/api/Api.h"

#include <cstdio>
#include <stdexcept>

#include "src/api/Curl.h"
#include "src/api/Network.h"
#include "src/platform/Platform.h"
#include "src/settings/Settings.h"

namespace kestrix {
namespace {

using Json = nlohmann::ordered_json;

// The nested braces at the call sites become a JSON object, because each inner pair starts with a
// string: {{"code", code}} is sent as one member named "code". The ordered type keeps the members
// as written.
ApiResult post(ApiType type, Json body) { return Network::post(Api::url(type), body); }

}  // namespace

const char* apiPath(ApiType type) {
    switch (type) {
        case ApiType::kAPITypeUserRegister: return "/user/register";
        case ApiType::kAPITypeUserLogin: return "/user/login";
        case ApiType::kAPITypeUserLogout: return "/user/logout";
        case ApiType::kAPITypeRegisterNode: return "/node/register";
        case ApiType::kAPITypeNodes: return "/node/all";
        case ApiType::kAPITypeGetQrCode: return "/user/qr_code";
        case ApiType::kAPITypeQrCodeLogin: return "/user/qr_code_login";
        case ApiType::kAPITypeGetConfig: return "/manage/get_config";
        case ApiType::kAPITypeVersionConfig: return "/manage/version";
    }
    // The switch has no default, so a compiler can warn about an enumerator without a path. Only a
    // value outside the enumeration gets here.
    throw std::invalid_argument("unknown endpoint");
}

std::string Api::url(ApiType type) { return Settings::deploy.base_api + apiPath(type); }

ApiResult Api::requestRegister() {
    return post(ApiType::kAPITypeUserRegister, {{"key", Settings::encrypt_key},
                                                {"uuid", Settings::uuid},
                                                {"platform_id", Settings::platform_id},
                                                {"package_id", Settings::package_id}});
}

// Signs in with the stored account id and no password, so Settings::uid() must already hold the
// account wanted; a registration has to store its new id before this call.
ApiResult Api::requestLoginByUid() {
    return post(ApiType::kAPITypeUserLogin, {{"key", Settings::encrypt_key},
                                             {"uuid", Settings::uuid},
                                             {"uid", Settings::uid()},
                                             {"platform_id", Settings::platform_id},
                                             {"package_id", Settings::package_id}});
}

ApiResult Api::requestLoginByEmail(const std::string& email, const std::string& password) {
    return post(ApiType::kAPITypeUserLogin, {{"email", email},
                                             {"password", password},
                                             {"key", Settings::encrypt_key},
                                             {"uuid", Settings::uuid},
                                             {"platform_id", Settings::platform_id},
                                             {"package_id", Settings::package_id}});
}

ApiResult Api::requestLogout() {
    return post(ApiType::kAPITypeUserLogout, {{"key", Settings::encrypt_key},
                                              {"uid", Settings::uid()},
                                              {"uuid", Settings::uuid},
                                              {"package_id", Settings::package_id}});
}

ApiResult Api::requestRegisterNode(const Json& ip) {
    return post(ApiType::kAPITypeRegisterNode, {{"key", Settings::encrypt_key},
                                                {"uid", Settings::uid()},
                                                {"uuid", Settings::uuid},
                                                {"ip", ip}});
}

ApiResult Api::get_nodes() {
    return post(ApiType::kAPITypeNodes, {{"key", Settings::encrypt_key}, {"uid", Settings::uid()}});
}

// Sent with GET and an empty parameter object: neither the account id nor the device's uuid goes
// along.
ApiResult Api::get_qrcode() {
    return Network::get(url(ApiType::kAPITypeGetQrCode), Json::object());
}

ApiResult Api::login_with_code(const Json& code) {
    return post(ApiType::kAPITypeQrCodeLogin, {{"code", code}});
}

ApiResult Api::get_config(const std::string& package_id) {
    return post(ApiType::kAPITypeGetConfig, {{"package_id", package_id}});
}

ApiResult Api::get_version_config(const std::string& package_id, const std::string& uuid) {
    return post(ApiType::kAPITypeVersionConfig, {{"package_id", package_id}, {"uuid", uuid}});
}

namespace {

// The body is handed on only once the final status is known to be good.
struct DownloadSink {
    // Both the handle and the writer are borrowed. They must outlive the transfer, which holds
    // because curl_easy_perform returns before the sink's scope ends.
    CURL* handle;
    const Api::ChunkWriter& write;
    bool refused = false;
    bool writeFailed = false;

    // Asks libcurl for the latest status received. 399 and below count as good here, so 200 passes
    // while 404 and 503 do not.
    bool errorStatus() const {
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        return status >= 400;
    }
};

std::size_t writeChunk(char* data, std::size_t size, std::size_t count, void* context) {
    auto* sink = static_cast<DownloadSink*>(context);
    const std::size_t bytes = size * count;
    // The refusal is remembered, so later chunks of the same error page skip the status query.
    // Returning the full count tells libcurl the data was taken, and the transfer ends normally
    // instead of as a write error.
    if (sink->refused || sink->errorStatus()) {
        sink->refused = true;
        return bytes;  // an error page is read and dropped
    }
    if (!sink->write(data, bytes)) {
        // Returning fewer bytes than offered makes libcurl abort with a write error. The flag lets
        // the caller tell this abort from a transport failure.
        sink->writeFailed = true;
        return 0;
    }
    return bytes;
}

}  // namespace

ApiResult Api::download(const std::string& fromUrl, const std::string& toFilePath) {
    // The file is opened (and truncated) at the first chunk of a good body,
    // or at the end of an empty one.
    std::FILE* file = nullptr;
    // Safe to call for every chunk: the file is opened once and then reused. After a failed open
    // the pointer stays null and the result is false.
    const auto open = [&] {
        if (!file) {
            file = platform::openFile(platform::pathFromUtf8(toFilePath), "wb");
        }
        return file != nullptr;
    };
    ApiResult result;
    bool kept = true;
    try {
        result = download(fromUrl, [&](const char* data, std::size_t size) {
            // A short write, as on a full disk, returns false and so stops the transfer at this
            // chunk.
            return open() && std::fwrite(data, 1, size, file) == size;
        });
        // An empty body never calls the writer, so a 200 with no bytes creates its empty file
        // here. For any other code the || skips open() and an existing file keeps its content.
        kept = resultCode(result) != 200 || open();
    } catch (...) {
        // Closes the handle before the exception goes on; what was already written stays on disk,
        // so a caller must not take the file's presence for success.
        if (file) {
            std::fclose(file);
        }
        throw;
    }
    // fclose writes out buffered data and can be the first call to see a full disk, so its result
    // counts too. It stands first in the condition so that an open file is closed whatever kept
    // says.
    if ((file && std::fclose(file) != 0) || !kept) {
        throw std::runtime_error("cannot write " + toFilePath);
    }
    return result;
}

ApiResult Api::download(const std::string& fromUrl, const ChunkWriter& write) {
    auto handle = curl::open(fromUrl);
    DownloadSink sink{handle.get(), write};
    // The installer can be large: no overall time limit, but a stalled
    // transfer (under 1 byte/s for 60 s) counts as a failure.
    curl::check(curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, 0L));
    curl::check(curl_easy_setopt(handle.get(), CURLOPT_LOW_SPEED_LIMIT, 1L));
    curl::check(curl_easy_setopt(handle.get(), CURLOPT_LOW_SPEED_TIME, 60L));
    // The installer comes over TLS or not at all: the download site may send
    // us elsewhere, but never to a plain-text address.
    curl::check(curl_easy_setopt(handle.get(), CURLOPT_PROTOCOLS_STR, "https"));
    curl::check(curl_easy_setopt(handle.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https"));
    // Redirects are followed inside the one perform call, ten at most, so the status read
    // afterwards is that of the last response.
    curl::check(curl_easy_setopt(handle.get(), CURLOPT_FOLLOWLOCATION, 1L));
    curl::check(curl_easy_setopt(handle.get(), CURLOPT_MAXREDIRS, 10L));
    curl::check(curl_easy_setopt(handle.get(), CURLOPT_BUFFERSIZE, 1024L));
    // libcurl takes a plain function pointer, which cannot capture; the sink's address passed as
    // WRITEDATA comes back as the callback's context.
    curl::check(curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, writeChunk));
    curl::check(curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &sink));
    const CURLcode code = curl_easy_perform(handle.get());
    // Tested before the curl code, since a refused chunk also leaves a write error in code and the
    // check would report that instead.
    if (sink.writeFailed) {
        throw std::runtime_error("cannot keep the download of " + fromUrl);
    }
    curl::check(code);
    // Every status from 400 up is folded into one result: a 500 is returned as code 404 as well.
    if (sink.errorStatus()) {
        return {{"code", 404}, {"message", "not found"}};
    }
    return {{"code", 200}, {"message", "OK"}};
}

}  // namespace kestrix
