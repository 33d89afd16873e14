// The update flows of the request worker: the version check, and the
// download and installation of this platform's installer.

#include "src/api/Api.h"
#include "src/api/ApiResult.h"
#include "src/api/ApiThread.h"
#include "src/api/Installer.h"
#include "src/log/Log.h"
#include "src/settings/Settings.h"

namespace kestrix {
namespace {

using Json = nlohmann::ordered_json;

// The "current_version" of a version answer; empty when the answer has no
// "data" or no such member. Any other shape ends the worker.
std::string currentVersion(const ApiResult& result) {
    const auto data = result.find("data");
    if (data == result.end()) {
        return {};
    }
    if (!data->is_object()) {
        throw MalformedAnswer("a version answer whose \"data\" is not an object");
    }
    const auto version = data->find("current_version");
    if (version == data->end()) {
        return {};
    }
    if (!version->is_string()) {
        throw MalformedAnswer("a version answer whose \"current_version\" is not a text");
    }
    return version->get<std::string>();
}

bool succeeded(const ApiResult& result) {
    if (!result.is_object()) {
        return false;
    }
    const auto code = result.find("code");
    return code != result.end() && code->is_number_integer() && code->get<long long>() == 200;
}

}  // namespace

void ApiThread::_checkUpdate() {
    ApiResult result = Api::get_version_config(Settings::package_id, Settings::uuid);
    if (!succeeded(result)) {
        LOG_ERROR("Api.get_version_config failed. error=" + maskedForLog(result));
        post(std::move(result));
        return;
    }
    // Versions compare as texts, character by character (std::string orders
    // by unsigned code unit, which for UTF-8 is code point order): "1.3.1"
    // and "2" are newer than "1.3.0", "1.10.0" is older.
    // The version goes with the answer: the update that follows installs
    // only an installer of that version.
    const std::string announced = currentVersion(result);
    if (announced > Settings::CRV) {
        post({{"code", 200}, {"message", "ok"}, {"version", announced}});
    } else {
        post({{"code", 201}, {"message", Settings::get_text("update_latest")}});
    }
}

void ApiThread::_doUpdate() {
    const auto installer = Installer::create();
    const std::string name = installer->fileName();
    if (name.empty()) {
        post(installer->install(nullptr, {}));
        return;
    }
    // The announced version, from the check; none matches no installer.
    std::string version;
    if (params.is_object() && params.contains("version") && params["version"].is_string()) {
        version = params["version"].get<std::string>();
    }
    const std::string url = Settings::deploy.html_api + name;
    const std::filesystem::path file = Settings::VPN_CONFIG_DIR / name;
    // Held from its creation until the installer has run: what is checked
    // and run is what was downloaded.
    const auto held = codesign::HeldFile::create(file);
    ApiResult downloaded;
    try {
        if (!held) {
            throw std::runtime_error("cannot create " + file.string());
        }
        downloaded = Api::download(
            url, [&](const char* data, std::size_t size) { return held->write(data, size); });
        if (!held->finishWriting()) {
            throw std::runtime_error("cannot keep " + file.string());
        }
    } catch (const std::exception& e) {
        // Posted, so that the tray leaves its busy state and says why.
        LOG_ERROR("Api.download failed. url=" + url + "; error=" + e.what());
        post({{"code", -1}, {"message", Settings::get_text("err_invalid")}});
        return;
    }
    if (resultCode(downloaded) != 200) {
        post(std::move(downloaded));
        return;
    }
    post(installer->install(held.get(), version));
}

}  // namespace kestrix
