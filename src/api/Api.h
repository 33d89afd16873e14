#pragma once

// One operation per service endpoint, plus the installer download. Each
// builds its body from Settings, appends its path to the service's base URL
// and blocks its thread until the answer is read. Stateless: any thread.

#include <cstddef>
#include <functional>
#include <string>

#include "src/api/ApiResult.h"

namespace kestrix {

enum class ApiType {
    kAPITypeUserRegister,
    kAPITypeUserLogin,
    kAPITypeUserLogout,
    kAPITypeRegisterNode,
    kAPITypeNodes,
    kAPITypeGetQrCode,
    kAPITypeQrCodeLogin,
    kAPITypeGetConfig,
    kAPITypeVersionConfig,
};

// The endpoint's path, beginning with "/".
const char* apiPath(ApiType type);

class Api {
public:
    static ApiResult requestRegister();
    static ApiResult requestLoginByUid();
    static ApiResult requestLoginByEmail(const std::string& email, const std::string& password);
    static ApiResult requestLogout();
    static ApiResult requestRegisterNode(const nlohmann::ordered_json& ip);
    static ApiResult get_nodes();
    static ApiResult get_qrcode();
    static ApiResult login_with_code(const nlohmann::ordered_json& code);
    static ApiResult get_config(const std::string& package_id);
    static ApiResult get_version_config(const std::string& package_id, const std::string& uuid);

    // Streams `fromUrl` into `toFilePath` in chunks of at most 1024 bytes,
    // over https only, redirects included. An error status gives
    // {404, "not found"} and leaves the file untouched; a transport or file
    // failure (a plain-http address among them) throws.
    static ApiResult download(const std::string& fromUrl, const std::string& toFilePath);

    // The same, handing the body to `write` chunk by chunk; nothing of an
    // error status's body. A chunk that `write` could not keep (false) ends
    // the transfer and throws.
    using ChunkWriter = std::function<bool(const char* data, std::size_t size)>;
    static ApiResult download(const std::string& fromUrl, const ChunkWriter& write);

    static std::string url(ApiType type);
};

}  // namespace kestrix
