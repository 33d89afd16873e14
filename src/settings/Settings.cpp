/*
 * Fills and serves the process-wide state. initialise() stores the keys and the identity,
 * setup_system_config() derives the profile, and setup() builds the paths on it, loads the saved
 * choices, picks the text table and asks the service for its configuration. Each stage uses what
 * the one before it stored, so the order matters. Later changes of language or node go into
 * `settings` first and are then written out whole to the settings file.
 */
#include "src/settings/Settings.h"

#include <cmath>
#include <iostream>

#include "src/api/Api.h"
#include "src/config/NodeFields.h"
#include "src/crypt/Aescrypt.h"
#include "src/device/Device.h"
#include "src/fileTools/FileTool.h"
#include "src/fileTools/JsonText.h"
#include "src/log/Log.h"
#include "src/platform/Platform.h"

namespace kestrix {
namespace fs = std::filesystem;

// Returns a copy made under the lock, so no reference to the shared value leaves it.
nlohmann::json Settings::uid() {
    std::lock_guard lock(uidMutex_);
    return uid_;
}

void Settings::setUid(const nlohmann::json& value) {
    std::lock_guard lock(uidMutex_);
    uid_ = value;
}

const TextTable* Settings::language() { return language_.load(); }

void Settings::initialise(const DeploySettings& deploySettings) {
    deploy = deploySettings;
    VPN_TROJAN_SALT = deploySettings.core_key;
    API_CRYPT_KEY = deploySettings.access_key;
    // The common key has to be in place before the access key is enciphered on the next line.
    Aescrypt::setCommonKey(deploySettings.common_key);
    encrypt_key = Aescrypt().aesencrypt(API_CRYPT_KEY);
    uuid = Device::get_uuid();
}

void Settings::setProfileSource(platform::OsKind os, const ProfileInputs& inputs) {
    profileSource_ = {os, inputs};
}

bool Settings::setup_system_config() {
    // The source is captured on the first call and then reused, so early start-up and setup()
    // build the same profile even if HOME or the working directory changes in between. A call to
    // setProfileSource() takes effect at the next build.
    if (!profileSource_) {
        profileSource_ = {platform::currentOs(), ProfileInputs::fromProcess(resourceBase())};
    }
    profile = PlatformProfile::build(profileSource_->first, profileSource_->second);
    isMac = profile.isMac;
    VPN_HOME_DIR = profile.homeDir;
    VPN_RES_PATH = profile.resPath;
    VPN_CMD_NAME = profile.cmdName;
    package_id = profile.packageId;
    return true;
}

// Resolves against the resource base and not the platform's own folder: "a.png" gives base/a.png,
// not base/win/a.png. It also works before a profile source is chosen.
fs::path Settings::get_resource_path(const fs::path& relative_path) {
    const fs::path base =
        profileSource_ ? profileSource_->second.resourceBase : resourceBase();
    return base / relative_path;
}

void Settings::setup() {
    if (!setup_system_config()) {
        std::cout << "Settings.setup() error=setup_system_config failed" << std::endl;
        return;
    }

    CA_BUNDLE_PATH = VPN_RES_PATH / "cacert.pem";
    platform::setEnvironment("CURL_CA_BUNDLE", platform::utf8Text(CA_BUNDLE_PATH));

    VPN_CONFIG_DIR = VPN_HOME_DIR / ("." + VPN_NAME);
    VPN_SETTING_PATH = VPN_CONFIG_DIR / "settings.json";
    VPN_SESSION_PATH = VPN_CONFIG_DIR / "session.json";
    VPN_CONFIG_PATH = VPN_CONFIG_DIR / "config.json";
    VAN_QRCODE_PATH = VPN_CONFIG_DIR / "code.png";
    VAN_QRCODE_CODE_PATH = VPN_CONFIG_DIR / "code.json";
    GEOIP_PATH = VPN_RES_PATH / "geoip.dat";
    GEO_SITE_PATH = VPN_RES_PATH / "geosite.dat";
    VPN_TROJAN_PATH = VPN_RES_PATH / VPN_CMD_NAME;
    VPN_ICON_G_PATH = VPN_RES_PATH / "icon_g.png";
    VPN_ICON_PATH = VPN_RES_PATH / "icon_d.png";
    SWITCH_BTN_CODE = VPN_RES_PATH / "login_by_code.png";
    SWITCH_BTN_ACCOUNT = VPN_RES_PATH / "login_by_accout.png";
    VAN_QRCODE_INVALID_PATH = VPN_RES_PATH / "invaild_code.png";
    VPN_TROJAN_CMD = {platform::utf8Text(VPN_TROJAN_PATH), "-config",
                      platform::utf8Text(VPN_CONFIG_PATH)};

    // A folder that cannot be created or hidden is logged and set-up goes on, with the choices
    // held in memory.
    try {
        platform::createPrivateDirectories(VPN_CONFIG_DIR);
        if (profile.hidesFolderByAttribute) {
            platform::hideFolder(VPN_CONFIG_DIR);
        }
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Settings.setup() error=") + e.what());
    }

    if (profile.localeFromEnvironment) {
        locale_tuple = localeFromEnvironment();
    } else if (auto name = platform::windowsUserLocale()) {
        std::string code = *name;
        // Windows writes "zh-CN" where the environment form is "zh_CN"; the underscore gives both
        // sources the same shape. No encoding is known here, so the second part stays empty.
        std::replace(code.begin(), code.end(), '-', '_');
        locale_tuple = LocaleTuple{code, std::nullopt};
    }

    // Needs both the settings path and the locale from above, because the locale supplies the
    // language when the file has none.
    loadSettingsFile();
    selectTable(settings["language"]);
    setup_global_config(package_id);
}

// Leaves `settings` as an object that has a "language" entry, whatever state the file is in. A
// locale starting with "zh" gives 2, and any other or unknown locale gives 1. The fallback is not
// written to disk here.
void Settings::loadSettingsFile() {
    const bool chinese = locale_tuple && locale_tuple->first &&
                         locale_tuple->first->rfind("zh", 0) == 0;
    const int fromLocale = chinese ? 2 : 1;
    if (fs::exists(VPN_SETTING_PATH)) {
        try {
            auto record = FileTool::loadJson(VPN_SETTING_PATH.string());
            if (!record.is_object()) {
                // Thrown so that valid JSON of the wrong shape, such as a list, ends in the same
                // defaults as unreadable text.
                throw std::runtime_error("the settings file does not hold a JSON object");
            }
            // Assigned only after the check, so a rejected record does not replace the current
            // settings.
            settings = std::move(record);
            if (!settings.contains("language")) {
                settings["language"] = fromLocale;
            }
            return;
        } catch (const std::exception& e) {
            // Start with the defaults; the file is replaced by the next
            // language or node change.
            LOG_ERROR("Settings.setup() error=" + VPN_SETTING_PATH.string() + ": " + e.what());
        }
    }
    settings = {{"language", fromLocale}};
}

// Replaces GLOB_CONFIG only when the answer has code 200 and its data is a string holding JSON
// text, which is parsed here a second time. In every other case handled here the previous value
// stays.
void Settings::setup_global_config(const std::string& package_id) {
    const ApiResult result = Api::get_config(package_id);
    const auto code = result.find("code");
    const auto data = result.find("data");
    if (code == result.end() || *code != 200 || data == result.end() || !data->is_string()) {
        return;
    }
    try {
        GLOB_CONFIG = jsontext::parse<nlohmann::json>(data->get<std::string>());
    } catch (const std::exception&) {
        // A configuration that is not JSON (or absurdly deep) is ignored.
    }
}

// Only 1 selects English; any other value, a text "1" from the file included, selects the Chinese
// table. The pointer is swapped atomically, so readers on other threads get one table or the
// other.
void Settings::selectTable(const nlohmann::json& languageId) {
    language_.store(languageId == 1 ? &g_language_en : &g_language_cn);
}

long long Settings::membershipSecondsLeft(double now) {
    const auto time = data.find("member_validity_time");
    double until = time != data.end() && time->is_number() ? time->get<double>() : 0.0;
    // Far beyond any real date, and small enough that the difference below
    // still fits a long long.
    constexpr double kLatestUsable = 9.0e18;
    // Written as a negated "less than" so that NaN, for which every comparison is false, is caught
    // along with infinities and huge values. With `until` at 0 and `now` at 1000, the result is
    // -1000.
    if (!(std::fabs(until) < kLatestUsable)) {
        until = 0.0;
    }
    return static_cast<long long>(until - now);
}

void Settings::setNode(const nlohmann::json& node_id) {
    // Read as the catalogue reads a node's id, so that a node it accepts
    // (17, 17.0 or "17") is the node found again at the next start.
    const auto id = nodefields::integerValue(nlohmann::ordered_json(node_id));
    // Refused before `settings` is touched, so a bad id changes neither memory nor the file.
    if (!id) {
        throw std::invalid_argument("node id is not an integer: " + node_id.dump());
    }
    settings["node"] = *id;
    FileTool::saveJson(settings, VPN_SETTING_PATH.string());
}

// Gives empty text until a table has been chosen. The pointer is loaded once, so a language change
// during the call cannot switch tables between the check and the lookup.
std::string Settings::get_text(std::string_view key) {
    const TextTable* table = language_.load();
    if (!table) {
        return {};
    }
    return std::string(table->at(key));
}

// With is_locale, `key` names a text whose translation is the file name, so the file can differ by
// language; otherwise `key` is the file name itself.
fs::path Settings::get_ges(const std::string& key, bool is_locale) {
    return VPN_RES_PATH / (is_locale ? get_text(key) : key);
}

void Settings::setLanguage(int language_id) {
    // Saving writes the whole object, so the chosen node is kept alongside the new language.
    settings["language"] = language_id;
    selectTable(language_id);
    FileTool::saveJson(settings, VPN_SETTING_PATH.string());
}

// Splits a name into language and encoding: "de_DE.UTF-8@euro" gives "de_DE" and "UTF-8", and
// "de_DE" gives no encoding. Empty variables are skipped as if unset.
std::optional<LocaleTuple> Settings::localeFromEnvironment() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE"}) {
        auto value = platform::getEnvironment(name);
        if (!value || value->empty()) {
            continue;
        }
        std::string text = *value;
        if (std::string(name) == "LANGUAGE") {
            // LANGUAGE may hold a list in order of preference; "zh_CN:en" is cut to "zh_CN".
            text = text.substr(0, text.find(':'));
        }
        text = text.substr(0, text.find('@'));
        if (text == "C" || text == "POSIX" || text.rfind("C.", 0) == 0) {
            // "C" and "POSIX" name no language, yet they end the search: the result is a pair of
            // empty parts, unlike the nullopt returned when no variable is set.
            return LocaleTuple{std::nullopt, std::nullopt};
        }
        const auto dot = text.find('.');
        if (dot == std::string::npos) {
            return LocaleTuple{text, std::nullopt};
        }
        return LocaleTuple{text.substr(0, dot), text.substr(dot + 1)};
    }
    return std::nullopt;
}

void Settings::reset() {
    encrypt_key.clear();
    uuid.clear();
    VPN_TROJAN_SALT.clear();
    API_CRYPT_KEY.clear();
    package_id = "com.larkhaven.mac";
    deploy = {};
    // Goes through the setter because the id is guarded by its mutex.
    setUid(-1);
    data = nlohmann::json::object();
    profile = {};
    // Forgetting the source makes the next set-up read this process afresh.
    profileSource_.reset();
    isMac.reset();
    for (fs::path* p : {&VPN_HOME_DIR, &VPN_RES_PATH, &VPN_CONFIG_DIR, &VPN_SETTING_PATH,
                        &VPN_SESSION_PATH, &VPN_CONFIG_PATH, &VAN_QRCODE_PATH,
                        &VAN_QRCODE_CODE_PATH, &GEOIP_PATH, &GEO_SITE_PATH, &VPN_TROJAN_PATH,
                        &VPN_ICON_G_PATH, &VPN_ICON_PATH, &SWITCH_BTN_CODE, &SWITCH_BTN_ACCOUNT,
                        &VAN_QRCODE_INVALID_PATH, &CA_BUNDLE_PATH}) {
        p->clear();
    }
    VPN_CMD_NAME.clear();
    VPN_TROJAN_CMD.clear();
    settings = {{"language", 1}};
    locale_tuple.reset();
    GLOB_CONFIG = nlohmann::json::object();
    // Until a table is chosen again, get_text() returns empty text.
    language_.store(nullptr);
}

}  // namespace kestrix
