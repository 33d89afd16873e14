#include "src/settings/DeploySettings.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "src/fileTools/JsonText.h"
#include "src/platform/Platform.h"

namespace kestrix {
namespace {

// Accepts space to "~". Bytes from 0x80 up fail whether char is signed or not, being either
// negative or above 0x7e. Empty text passes, so callers check the length themselves.
bool isPrintableAscii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// The prefix alone is 8 characters, so at least one more must follow it.
bool isHttpsUrl(const std::string& s) {
    return s.rfind("https://", 0) == 0 && s.size() > 8 && isPrintableAscii(s);
}

// Exactly 44 characters of the standard alphabet, one "=" at the end: the
// strict form of 32 bytes, so that a key copied with a character lost or
// added is named here rather than refusing every update in silence.
bool isEd25519PublicKey(const std::string& s) {
    if (s.size() != 44 || s[43] != '=') {
        return false;
    }
    return std::all_of(s.begin(), s.begin() + 43, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    });
}

struct Rule {
    const char* name;
    const char* env;
    std::string DeploySettings::*field;
    std::function<bool(const std::string&)> valid;
    const char* expected;
};

const Rule kRules[] = {
    {"base_api", "KESTRIX_BASE_API", &DeploySettings::base_api, isHttpsUrl, "an https URL"},
    {"html_api", "KESTRIX_HTML_API", &DeploySettings::html_api,
     [](const std::string& s) { return isHttpsUrl(s) && s.back() == '/'; },
     "an https URL ending in \"/\""},
    {"service_domain", "KESTRIX_SERVICE_DOMAIN", &DeploySettings::service_domain,
     [](const std::string& s) {
         // isalnum is undefined for a negative char, hence the cast.
         return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
             return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
         });
     },
     "a domain name"},
    {"common_key", "KESTRIX_COMMON_KEY", &DeploySettings::common_key,
     [](const std::string& s) { return s.size() == 16 && isPrintableAscii(s); },
     "16 ASCII characters"},
    {"core_key", "KESTRIX_CORE_KEY", &DeploySettings::core_key,
     [](const std::string& s) { return s.size() == 16 && isPrintableAscii(s); },
     "16 ASCII characters"},
    {"access_key", "KESTRIX_ACCESS_KEY", &DeploySettings::access_key,
     [](const std::string& s) { return s.size() == 9 && isPrintableAscii(s); },
     "9 ASCII characters"},
    {"windows_signer", "KESTRIX_WINDOWS_SIGNER", &DeploySettings::windows_signer,
     [](const std::string& s) {
         // Only control characters are refused, so a name may hold non-ASCII bytes such as UTF-8
         // letters.
         return !s.empty() && std::none_of(s.begin(), s.end(), [](char c) {
             return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
         });
     },
     "a certificate's common name"},
    {"mac_team_id", "KESTRIX_MAC_TEAM_ID", &DeploySettings::mac_team_id,
     [](const std::string& s) {
         return s.size() == 10 && std::all_of(s.begin(), s.end(), [](char c) {
             return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
     },
     "10 upper-case letters and digits"},
    {"geo_key", "KESTRIX_GEO_KEY", &DeploySettings::geo_key, isEd25519PublicKey,
     "the Base64 of a 32-byte Ed25519 public key"},
};

}  // namespace

DeploySettings DeploySettings::load(const std::filesystem::path& base, const EnvLookup& env) {
    const auto file = base / "deploy.json";
    nlohmann::json record = nlohmann::json::object();
    // A bad or absent file is not an error by itself, since the environment may supply every
    // value. The reason is kept and added to the message only if a setting turns out to be
    // missing.
    std::string fileProblem;
    if (std::ifstream in{file}) {
        std::stringstream text;
        text << in.rdbuf();
        try {
            record = jsontext::parse<nlohmann::json>(text.str());
        } catch (const std::exception&) {
            record = nullptr;
        }
        if (!record.is_object()) {
            fileProblem = file.string() + " is not a JSON object";
            // An empty object lets the lookups below run as if the file named no settings.
            record = nlohmann::json::object();
        }
    } else {
        fileProblem = file.string() + " cannot be read";
    }

    DeploySettings settings;
    for (const Rule& rule : kRules) {
        // The environment wins: a value found there, even a malformed one, hides the entry in the
        // file.
        std::optional<std::string> value = env(rule.env);
        if (!value) {
            const auto it = record.find(rule.name);
            if (it != record.end() && it->is_string()) {
                value = it->get<std::string>();
            } else if (it != record.end()) {
                // An entry of another type, null included, counts as malformed and not as missing.
                // The messages give the name and the expected form but not the value, which may be
                // a key.
                throw DeploySettingError(std::string("deployment setting \"") + rule.name +
                                         "\" is malformed: expected " + rule.expected);
            }
        }
        if (!value) {
            throw DeploySettingError(std::string("deployment setting \"") + rule.name +
                                     "\" is missing (set it in deploy.json or " + rule.env + ")" +
                                     (fileProblem.empty() ? "" : "; " + fileProblem));
        }
        if (!rule.valid(*value)) {
            throw DeploySettingError(std::string("deployment setting \"") + rule.name +
                                     "\" is malformed: expected " + rule.expected);
        }
        settings.*rule.field = *value;
    }
    return settings;
}

std::filesystem::path resourceBase() {
    // A variable that is set but empty counts as unset. A relative value is made absolute at once,
    // so a later change of working directory does not move the result.
    if (auto fromEnv = platform::getEnvironment("KESTRIX_RESOURCE_BASE"); fromEnv && !fromEnv->empty()) {
        return std::filesystem::absolute(*fromEnv);
    }
    if (auto installed = platform::installedDataFolder()) {
        return *installed;
    }
    return std::filesystem::current_path();
}

}  // namespace kestrix
