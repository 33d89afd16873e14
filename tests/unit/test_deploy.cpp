#include <gtest/gtest.h>

#include <map>

#include "src/settings/DeploySettings.h"
#include "tests/support/TempHome.h"

namespace kestrix {
namespace {

const char* kGood = R"({"base_api": "https://api.kestrix.localhost:47443/v2",
  "html_api": "https://download.kestrix.localhost:47443/", "service_domain": "kestrix.localhost",
  "common_key": "0123456789abcdef", "core_key": "fedcba9876543210", "access_key": "acc-key-9",
  "windows_signer": "Larkhaven Software Ltd", "mac_team_id": "AB12CD34EF",
  "geo_key": "YubGcb2ohCSPFaLykYNTeB3Eoa3uYzUnhLuRHfnSy3s="})";

// The map is copied into the returned function, so the lookup outlives the caller's temporary. An
// absent name gives nullopt, while a name mapped to "" gives an empty string; the windows_signer
// case relies on that difference.
DeploySettings::EnvLookup envOf(std::map<std::string, std::string> values) {
    return [values](const std::string& name) -> std::optional<std::string> {
        const auto it = values.find(name);
        return it == values.end() ? std::nullopt : std::optional(it->second);
    };
}

TEST(DeploySettings, FileValuesAndEnvironmentOverrides) {
    test::TempDir base;
    test::writeFile(base.path() / "deploy.json", kGood);
    const auto plain = DeploySettings::load(base.path(), envOf({}));
    EXPECT_EQ(plain.base_api, "https://api.kestrix.localhost:47443/v2");
    EXPECT_EQ(plain.access_key, "acc-key-9");
    EXPECT_EQ(plain.windows_signer, "Larkhaven Software Ltd");
    EXPECT_EQ(plain.mac_team_id, "AB12CD34EF");
    EXPECT_EQ(plain.geo_key, "YubGcb2ohCSPFaLykYNTeB3Eoa3uYzUnhLuRHfnSy3s=");

    const auto overridden =
        DeploySettings::load(base.path(), envOf({{"KESTRIX_BASE_API", "https://service.example/v2"},
                                                 {"KESTRIX_COMMON_KEY", "ABCDEFGHIJKLMNOP"},
                                                 {"KESTRIX_WINDOWS_SIGNER", "Kestrix Release"},
                                                 {"KESTRIX_MAC_TEAM_ID", "ZZ99ZZ99ZZ"}}));
    EXPECT_EQ(overridden.base_api, "https://service.example/v2");
    EXPECT_EQ(overridden.common_key, "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(overridden.core_key, "fedcba9876543210");
    EXPECT_EQ(overridden.windows_signer, "Kestrix Release");
    EXPECT_EQ(overridden.mac_team_id, "ZZ99ZZ99ZZ");
}

TEST(DeploySettings, MissingOrMalformedSettingIsNamed) {
    struct Case {
        std::optional<std::string> file;
        std::map<std::string, std::string> env;
        std::string named;
    };
    const Case cases[] = {
        {std::nullopt, {}, "\"base_api\" is missing"},
        {"{broken", {}, "\"base_api\" is missing"},
        {R"({"base_api": "https://a.example/v2"})", {}, "\"html_api\" is missing"},
        {kGood, {{"KESTRIX_BASE_API", "http://plain.example/v2"}}, "\"base_api\" is malformed"},
        {kGood, {{"KESTRIX_HTML_API", "https://download.example"}}, "\"html_api\" is malformed"},
        {kGood, {{"KESTRIX_COMMON_KEY", "short"}}, "\"common_key\" is malformed"},
        {kGood, {{"KESTRIX_CORE_KEY", "0123456789abcdef0"}}, "\"core_key\" is malformed"},
        {kGood, {{"KESTRIX_ACCESS_KEY", "ten-chars!"}}, "\"access_key\" is malformed"},
        {kGood, {{"KESTRIX_SERVICE_DOMAIN", "bad domain"}}, "\"service_domain\" is malformed"},
        {kGood, {{"KESTRIX_WINDOWS_SIGNER", ""}}, "\"windows_signer\" is malformed"},
        {kGood, {{"KESTRIX_MAC_TEAM_ID", "AB12CD34E\""}}, "\"mac_team_id\" is malformed"},
        {kGood, {{"KESTRIX_MAC_TEAM_ID", "ab12cd34ef"}}, "\"mac_team_id\" is malformed"},
        // A key that lost its last character, or a PEM block pasted whole.
        {kGood, {{"KESTRIX_GEO_KEY", "YubGcb2ohCSPFaLykYNTeB3Eoa3uYzUnhLuRHfnSy3s"}},
         "\"geo_key\" is malformed"},
        {kGood, {{"KESTRIX_GEO_KEY", "MCowBQYDK2VwAyEAYubGcb2ohCSPFaLykYNTeB3Eoa3uYzUnhLuRHfnSy3s="}},
         "\"geo_key\" is malformed"},
        {R"({"base_api": "https://a.example/v2", "html_api": "https://b.example/",
             "service_domain": "a.example", "common_key": "0123456789abcdef",
             "core_key": "fedcba9876543210", "access_key": "acc-key-9"})",
         {},
         "\"windows_signer\" is missing"},
    };
    for (const auto& c : cases) {
        test::TempDir base;
        if (c.file) {
            test::writeFile(base.path() / "deploy.json", *c.file);
        }
        try {
            DeploySettings::load(base.path(), envOf(c.env));
            ADD_FAILURE() << "accepted: " << c.named;
        } catch (const DeploySettingError& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace kestrix
