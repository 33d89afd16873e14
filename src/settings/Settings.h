#pragma once

// The process-wide record of the client: the platform profile, the path
// table, the identity sent to the service, the persisted choices (language
// and node), the current text table and the signed-in user.
//
// Threads: set up on the main thread before any other thread exists; the
// profile, paths and identity are read-only afterwards. `uid` and the current
// text table may be read from any thread; everything else is written and read
// on the UI thread only.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/settings/DeploySettings.h"
#include "src/settings/PlatformProfile.h"
#include "src/settings/Texts.h"

namespace kestrix {

using LocaleTuple = std::pair<std::optional<std::string>, std::optional<std::string>>;

class Settings {
public:
    Settings() = delete;

    // Identity and fixed values.
    static inline const std::string CRV = "1.3.0";
    static inline const std::string VPN_NAME = "Kestrix";
    static inline const std::string platform_id = "kestrix.2021";
    static inline std::string VPN_TROJAN_SALT;  // the core key
    static inline std::string API_CRYPT_KEY;    // the access key
    static inline std::string encrypt_key;      // common-cipher text of the access key
    static inline std::string package_id = "com.larkhaven.mac";
    static inline std::string uuid;  // the device id
    static inline DeploySettings deploy;

    // The signed-in account id, -1 when nobody has signed in; a number or a
    // text as the service issued it. One indivisible value across threads.
    static nlohmann::json uid();
    static void setUid(const nlohmann::json& value);

    static inline nlohmann::json data = nlohmann::json::object();  // the UserRecord

    // Seconds from `now` (seconds since the epoch) until the membership in
    // `data` runs out, truncated toward zero. A record without a usable
    // "member_validity_time" (missing, not a number, not finite, or beyond
    // what a count of seconds holds) counts as run out long ago.
    static long long membershipSecondsLeft(double now);

    // Platform profile.
    static inline PlatformProfile profile;
    static inline std::optional<bool> isMac;
    static inline std::filesystem::path VPN_HOME_DIR;
    static inline std::filesystem::path VPN_RES_PATH;
    static inline std::string VPN_CMD_NAME;

    // Path table.
    static inline std::filesystem::path VPN_CONFIG_DIR;
    static inline std::filesystem::path VPN_SETTING_PATH;
    static inline std::filesystem::path VPN_SESSION_PATH;
    static inline std::filesystem::path VPN_CONFIG_PATH;
    static inline std::filesystem::path VAN_QRCODE_PATH;
    static inline std::filesystem::path VAN_QRCODE_CODE_PATH;
    static inline std::filesystem::path GEOIP_PATH;
    static inline std::filesystem::path GEO_SITE_PATH;
    static inline std::filesystem::path VPN_TROJAN_PATH;
    static inline std::filesystem::path VPN_ICON_G_PATH;
    static inline std::filesystem::path VPN_ICON_PATH;
    static inline std::filesystem::path SWITCH_BTN_CODE;
    static inline std::filesystem::path SWITCH_BTN_ACCOUNT;
    static inline std::filesystem::path VAN_QRCODE_INVALID_PATH;
    static inline std::vector<std::string> VPN_TROJAN_CMD;
    static inline std::filesystem::path CA_BUNDLE_PATH;  // "cacert.pem" in the resource folder

    // User choices and texts.
    static inline nlohmann::ordered_json settings = {{"language", 1}};
    static inline std::optional<LocaleTuple> locale_tuple;
    static inline nlohmann::json GLOB_CONFIG = nlohmann::json::object();

    // The current text table, or null before set-up chose one.
    static const TextTable* language();

    // The identity computed first in the early start-up: `encrypt_key` and `uuid`.
    static void initialise(const DeploySettings& deploySettings);

    static bool setup_system_config();
    // Chooses the platform and inputs that setup_system_config builds the
    // profile from; by default this process's own (tests pick another OS).
    static void setProfileSource(platform::OsKind os, const ProfileInputs& inputs);
    static void setup();
    static void setup_global_config(const std::string& package_id);

    static std::filesystem::path get_resource_path(const std::filesystem::path& relative_path);
    static void setNode(const nlohmann::json& node_id);

    static std::string get_text(std::string_view key);
    static std::filesystem::path get_ges(const std::string& key, bool is_locale = true);
    static void setLanguage(int language_id);

    // The locale as the environment names it: the first of LC_ALL, LC_CTYPE,
    // LANG and LANGUAGE that is set.
    static std::optional<LocaleTuple> localeFromEnvironment();

    // Puts every field back to its initial value.
    static void reset();

private:
    static void selectTable(const nlohmann::json& languageId);
    static void loadSettingsFile();

    static inline std::optional<std::pair<platform::OsKind, ProfileInputs>> profileSource_;
    static inline std::mutex uidMutex_;
    static inline nlohmann::json uid_ = -1;
    static inline std::atomic<const TextTable*> language_{nullptr};
};

}  // namespace kestrix
