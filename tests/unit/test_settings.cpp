#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "src/device/Device.h"
#include "src/fileTools/FileTool.h"
#include "src/fileTools/JsonText.h"
#include "src/log/LogHandler.h"
#include "src/platform/AppBundle.h"
#include "src/settings/CommandLine.h"
#include "src/settings/Settings.h"
#include "src/settings/Startup.h"
#include "tests/support/TempHome.h"

namespace kestrix {
namespace {
namespace fs = std::filesystem;
using platform::OsKind;
using test::readFile;
using test::SettingsFixture;
using test::writeFile;

// In both optional members an empty value means absence: no locale is given to the fixture, or no
// settings file is written. The expected table is compared by address, so a copy with equal texts
// would not pass.
struct LanguageCase {
    const char* name;
    std::optional<std::string> lang;
    std::optional<std::string> settingsFile;
    const TextTable* expected;
};

class StartupLanguage : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(StartupLanguage, ChoosesTableFromSettingsFileOrLocale) {
    const LanguageCase& c = GetParam();
    SettingsFixture fixture(OsKind::Linux, c.lang);
    // The file has to exist before setup runs, because setup is what reads it.
    if (c.settingsFile) {
        writeFile(fixture.hiddenFolder() / "settings.json", *c.settingsFile);
    }
    fixture.setup();
    EXPECT_EQ(Settings::language(), c.expected);
    // Set-up chooses in memory only; it never writes the settings file.
    EXPECT_EQ(fs::exists(Settings::VPN_SETTING_PATH), c.settingsFile.has_value());
}

// A language in the file wins over the locale: 1 gives the English table, while 3 and 5 both give
// the Chinese one. A file that lacks the key falls back to the locale. The case names become part
// of the test names, so they must be unique and use letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupLanguage,
    ::testing::Values(LanguageCase{"ChineseLocale", "zh_CN.UTF-8", std::nullopt, &g_language_cn},
                      LanguageCase{"TaiwanLocale", "zh_TW", std::nullopt, &g_language_cn},
                      LanguageCase{"EnglishLocale", "en_US.UTF-8", std::nullopt, &g_language_en},
                      LanguageCase{"NoLocale", std::nullopt, std::nullopt, &g_language_en},
                      LanguageCase{"CLocale", "C.UTF-8", std::nullopt, &g_language_en},
                      LanguageCase{"FileEnglishBeatsChineseLocale", "zh_CN.UTF-8",
                                   R"({"language": 1})", &g_language_en},
                      LanguageCase{"LanguageThreeIsChinese", "en_US", R"({"language": 3})",
                                   &g_language_cn},
                      LanguageCase{"LanguageFiveIsChinese", "en_US",
                                   R"({"language": 5, "node": 2})", &g_language_cn},
                      LanguageCase{"FileWithoutLanguageFollowsLocale", "zh_CN", R"({"node": 4})",
                                   &g_language_cn}),
    [](const auto& info) { return info.param.name; });

// The parameterised cases above are registered with the prefix Cases/, so a plain test can use the
// same suite name without a clash.
TEST(StartupLanguage, LcAllComesBeforeLangAndLanguageListTakesItsFirstEntry) {
    test::EnvGuard env;
    env.set("LC_ALL", "en_US.UTF-8");
    env.set("LC_CTYPE", std::nullopt);
    env.set("LANG", "zh_CN.UTF-8");
    env.set("LANGUAGE", std::nullopt);
    EXPECT_EQ(Settings::localeFromEnvironment(), (LocaleTuple{"en_US", "UTF-8"}));
    // With the other three variables unset, the result can come from LANGUAGE alone. Its list is
    // cut at the colon, and as zh_CN carries no dot suffix, the encoding half of the tuple stays
    // empty.
    env.set("LC_ALL", std::nullopt);
    env.set("LANG", std::nullopt);
    env.set("LANGUAGE", "zh_CN:en_GB");
    EXPECT_EQ(Settings::localeFromEnvironment(), (LocaleTuple{"zh_CN", std::nullopt}));
}

TEST(SettingsFile, ChangesKeepUnknownKeysAndStoreNodeAsInteger) {
    SettingsFixture fixture(OsKind::Linux, "en_US");
    writeFile(fixture.hiddenFolder() / "settings.json", R"({"language": 1, "theme": "dark"})");
    fixture.setup();

    // Every form in which the catalogue accepts a node's id is stored as
    // the integer it is read back as.
    for (const nlohmann::json& id : {nlohmann::json("17"), nlohmann::json(17.0)}) {
        // The first pass appends node after the existing keys; the second replaces it in place.
        // Both must give the same bytes, so 17.0 may not be stored with a fraction.
        Settings::setNode(id);
        EXPECT_EQ(readFile(Settings::VPN_SETTING_PATH),
                  "{\"language\": 1, \"theme\": \"dark\", \"node\": 17}\n")
            << id;
    }
    // The new value takes the old key's position at the front, and the unrelated theme key
    // survives the rewrite. The table in memory switches in the same call.
    Settings::setLanguage(2);
    EXPECT_EQ(Settings::language(), &g_language_cn);
    EXPECT_EQ(readFile(Settings::VPN_SETTING_PATH),
              "{\"language\": 2, \"theme\": \"dark\", \"node\": 17}\n");
    // Neither value can become an integer without loss: one has trailing text, the other a
    // fraction. They are refused with an exception instead of being cut down to 17.
    for (const nlohmann::json& id : {nlohmann::json("17a"), nlohmann::json(17.5)}) {
        EXPECT_THROW(Settings::setNode(id), std::invalid_argument) << id;
    }
}

TEST(SettingsFile, FirstStartWritesTheLocaleLanguageAtTheFirstNodeChoice) {
    SettingsFixture fixture(OsKind::Linux, "zh_CN.UTF-8");
    fixture.setup();
    // There is no file yet, so this first write also records the language that setup took from the
    // locale, here 2 for Chinese, ahead of the node.
    Settings::setNode(3);
    EXPECT_EQ(readFile(Settings::VPN_SETTING_PATH), "{\"language\": 2, \"node\": 3}\n");
}

TEST(SettingsFile, UnreadableFileStartsWithDefaultsLogsOnceAndIsKeptUntilNextChange) {
    // The last one is well-formed but nested deeper than any file of ours.
    const std::string tooDeep = R"({"language": 1, "x": )" + std::string(64, '[') +
                                std::string(64, ']') + "}";
    // The inputs fail in different ways: broken syntax, valid JSON whose top level is an array or
    // a string, and an object whose 64 brackets plus its own brace make 65 levels.
    for (const std::string& bad : {std::string("{not json"), std::string("[1, 2]"),
                                   std::string("\"text\""), tooDeep}) {
        SettingsFixture fixture(OsKind::Linux, "zh_CN");
        const LogHandler handler("Kestrix", fixture.hiddenFolder().string());
        // The handler must be installed before setup, or the error that setup reports would not
        // reach the log file counted below.
        handler.install();
        writeFile(fixture.hiddenFolder() / "settings.json", bad);

        fixture.setup();
        // The too-deep text contains language 1, so getting the Chinese table also shows that
        // nothing from a refused file is used.
        EXPECT_EQ(Settings::language(), &g_language_cn) << bad;
        EXPECT_EQ(readFile(Settings::VPN_SETTING_PATH), bad);
        const std::string log = readFile(fixture.hiddenFolder() / "logs" / "Kestrix.log");
        std::size_t settingsErrors = 0;
        // Counts the matches by searching again from one character past the last hit. The exact
        // count catches a missing report as well as a repeated one.
        for (auto at = log.find(" - ERROR: Settings.setup() error="); at != std::string::npos;
             at = log.find(" - ERROR: Settings.setup() error=", at + 1)) {
            ++settingsErrors;
        }
        EXPECT_EQ(settingsErrors, 1u) << log;

        // An explicit change replaces the unreadable content as a whole; nothing of it is merged
        // into the new file.
        Settings::setLanguage(1);
        EXPECT_EQ(readFile(Settings::VPN_SETTING_PATH), "{\"language\": 1}\n");
        // The handler above and the folder it logs to belong to this round, so another handler is
        // installed before both go out of scope.
        LogHandler("", "").install();
    }
}

TEST(SettingsFile, JsonReadersRefuseDocumentsNestedDeeperThan64) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_EQ(jsontext::parse(nested(64)).dump(), nested(64));
    EXPECT_THROW(jsontext::parse(nested(65)), jsontext::TooDeep);
    EXPECT_THROW(jsontext::parse(R"({"a": )" + nested(64) + "}"), jsontext::TooDeep);
    EXPECT_THROW(jsontext::parse<nlohmann::json>(nested(1024 * 1024)), jsontext::TooDeep);

    SettingsFixture fixture(OsKind::Linux, "en_US");
    fixture.setup();
    const auto session = fixture.hiddenFolder() / "deep-session";
    writeFile(session, R"({"email": "a@b.c", "x": )" + nested(64) + "}");
    EXPECT_THROW(FileTool::load_session(session.string()), jsontext::TooDeep);

    const std::string deploy =
        R"({"base_api": "https://a.example/v2", "html_api": "https://b.example/",
            "service_domain": "a.example", "common_key": "0123456789abcdef",
            "core_key": "fedcba9876543210", "access_key": "acc-key-9",
            "windows_signer": "Signer", "mac_team_id": "AB12CD34EF",
            "geo_key": "YubGcb2ohCSPFaLykYNTeB3Eoa3uYzUnhLuRHfnSy3s=", "x": )";
    writeFile(fixture.resources() / "deploy.json", deploy + nested(63) + "}");
    const auto noEnv = [](const std::string&) { return std::optional<std::string>(); };
    EXPECT_EQ(DeploySettings::load(fixture.resources(), noEnv).windows_signer, "Signer");
    writeFile(fixture.resources() / "deploy.json", deploy + nested(64) + "}");
    EXPECT_THROW(DeploySettings::load(fixture.resources(), noEnv), DeploySettingError);
}

TEST(Membership, SecondsLeftTruncateAndAnUnusableTimeCountsAsRunOutLongAgo) {
    // The half second makes the rounding visible: 1000 - 1000.5 is -0.5, which truncates to 0
    // where rounding down would give -1. In the same way -5 gives -1005.5 and then -1005.
    const double now = 1000.5;
    const std::pair<nlohmann::json, long long> cases[] = {
        {2000.0, 999},
        {1000, 0},
        {-5, -1005},
        {nullptr, -1000},
        {"2000", -1000},
        {9.3e18, -1000},
        {1e300, -1000},
        {-9.3e18, -1000},
        {std::numeric_limits<double>::quiet_NaN(), -1000},
        {std::numeric_limits<double>::infinity(), -1000},
    };
    // An unusable time behaves like time 0: 0 - 1000.5 truncates to -1000. That covers null, text,
    // NaN, infinity and magnitudes such as 9.3e18, which lie outside the range of a 64-bit integer
    // and so could not be converted with a defined result.
    for (const auto& [time, left] : cases) {
        Settings::data = {{"uid", 1}, {"member_validity_time", time}};
        EXPECT_EQ(Settings::membershipSecondsLeft(now), left) << time;
    }
    // A missing key has to give the same answer as an unusable value.
    Settings::data = {{"uid", 1}};
    EXPECT_EQ(Settings::membershipSecondsLeft(now), -1000);
    // The data is static, so it is emptied here to keep the last membership from leaking into
    // later tests.
    Settings::data = nlohmann::json::object();
}

struct ProfileCase {
    OsKind os;
    // Has three states: true on macOS, false on Windows and empty on Linux. Code that tests it as
    // a plain yes or no would merge two of them.
    std::optional<bool> isMac;
    const char* resFolder;  // under the resource base (Windows, Linux) or working directory (macOS)
    const char* cmdName;
    const char* packageId;
    const char* lineBreak;
};

TEST(PlatformProfile, EachPlatformGivesItsRowAndPathTable) {
    const ProfileCase cases[] = {
        {OsKind::Windows, false, "win", "kestrix.exe", "com.larkhaven.windows", "\r\n"},
        {OsKind::Mac, true, "mac", "kestrix", "com.larkhaven.mac", "\n"},
        {OsKind::Linux, std::nullopt, "linux", "kestrix", "com.larkhaven.linux", "\n"},
    };
    // The fixture is rebuilt for each row, so setup has to replace the values left by the platform
    // before it.
    for (const auto& c : cases) {
        SettingsFixture fixture(c.os);
        fixture.setup();
        SCOPED_TRACE(c.packageId);
        EXPECT_EQ(Settings::isMac, c.isMac);
        EXPECT_EQ(Settings::VPN_HOME_DIR, fixture.home());
        EXPECT_EQ(Settings::VPN_RES_PATH, fixture.resources() / c.resFolder);
        EXPECT_EQ(Settings::VPN_CMD_NAME, c.cmdName);
        EXPECT_EQ(Settings::package_id, c.packageId);
        EXPECT_EQ(Settings::VPN_CONFIG_DIR, fixture.home() / ".Kestrix");
        EXPECT_EQ(Settings::VPN_SESSION_PATH, fixture.home() / ".Kestrix" / "session.json");
        EXPECT_EQ(Settings::VAN_QRCODE_INVALID_PATH,
                  fixture.resources() / c.resFolder / "invaild_code.png");
        // The command is a list with one element per argument, so paths with spaces need no
        // quoting. Paths are turned into UTF-8 text first.
        EXPECT_EQ(
            Settings::VPN_TROJAN_CMD,
            (std::vector<std::string>{platform::utf8Text(Settings::VPN_RES_PATH / c.cmdName),
                                      "-config", platform::utf8Text(Settings::VPN_CONFIG_PATH)}));
        // Setup also changes the process environment, pointing this variable at the certificate
        // file in the platform's resource folder.
        EXPECT_EQ(platform::getEnvironment("CURL_CA_BUNDLE"),
                  platform::utf8Text(fixture.resources() / c.resFolder / "cacert.pem"));

        // Setup writes no settings file, so a language change is used to produce one and show the
        // platform's line ending: carriage return and line feed for Windows, a line feed alone for
        // the others.
        Settings::setLanguage(1);
        EXPECT_EQ(readFile(Settings::VPN_SETTING_PATH),
                  std::string("{\"language\": 1}") + c.lineBreak);
    }
}

TEST(AppBundle, OnlyAProgramInContentsMacOsOfAnAppHasBundleResources) {
    const struct {
        fs::path executable;
        std::optional<fs::path> resources;
    } cases[] = {
        {"/Applications/Kestrix.app/Contents/MacOS/kestrix-client",
         "/Applications/Kestrix.app/Contents/Resources"},
        // Copied elsewhere or renamed by the user, it is the same bundle.
        {u8"/Users/张伟/Desktop/Kestrix 2.app/Contents/MacOS/kestrix-client",
         u8"/Users/张伟/Desktop/Kestrix 2.app/Contents/Resources"},
        {"Kestrix.app/Contents/MacOS/kestrix-client", "Kestrix.app/Contents/Resources"},
        // The core beside the resources, a build tree, look-alikes.
        {"/Applications/Kestrix.app/Contents/Resources/kestrix", std::nullopt},
        {"/Users/someone/kestrix/build/kestrix-client", std::nullopt},
        {"/Applications/Kestrix.app/Contents/MacOS/bin/kestrix-client", std::nullopt},
        {"/Applications/Kestrix/Contents/MacOS/kestrix-client", std::nullopt},
        {"/Applications/.app/Contents/MacOS/kestrix-client", std::nullopt},
        {"/Applications/Kestrix.app/Contents/MacOS/", std::nullopt},
        {"/Contents/MacOS/kestrix-client", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // What decides is the shape of the path: a file name directly in MacOS, inside Contents,
        // inside a folder with a name before .app. A trailing slash leaves no file name, and a
        // folder called just .app has no name, so both give nothing. A relative path gives a
        // relative result.
        EXPECT_EQ(platform::appBundleResources(c.executable), c.resources) << c.executable;
    }
}

// Started from the Finder, the client's working folder is "/": an installed
// bundle finds its core, images, geo data and CA bundle in its own
// Contents/Resources, where deploy.json is too.
TEST(PlatformProfile, MacBundleTakesEveryResourceFromItsContentsResources) {
    SettingsFixture fixture(OsKind::Mac);
    const fs::path bundle = fixture.resources() / "Kestrix.app";
    const fs::path resources = bundle / "Contents" / "Resources";
    ProfileInputs in;
    in.home = fixture.home().string();
    // Any resource looked up relative to the working folder would land under the root and fail the
    // comparisons below.
    in.workingDirectory = "/";
    in.resourceBase = resources;
    in.installedDataFolder =
        platform::appBundleResources(bundle / "Contents" / "MacOS" / "kestrix-client");
    // Replaces the inputs that the fixture supplied, so it has to come before setup, which builds
    // the paths from them. With an installed data folder the resources sit directly in it, without
    // the mac subfolder seen in the table test above.
    Settings::setProfileSource(OsKind::Mac, in);
    Settings::setup();
    EXPECT_EQ(Settings::VPN_RES_PATH, resources);
    EXPECT_EQ(Settings::VPN_TROJAN_PATH, resources / "kestrix");
    EXPECT_EQ(Settings::GEOIP_PATH, resources / "geoip.dat");
    EXPECT_EQ(Settings::VPN_ICON_G_PATH, resources / "icon_g.png");
    EXPECT_EQ(platform::getEnvironment("CURL_CA_BUNDLE"),
              platform::utf8Text(resources / "cacert.pem"));
    EXPECT_EQ(Settings::get_resource_path("deploy.json"), resources / "deploy.json");
}

TEST(PlatformProfile, UnsetHomeStaysLiteralTilde) {
    // No home is filled in. The result is the one-character path itself, which the file system
    // does not expand the way a shell would.
    ProfileInputs in;
    EXPECT_EQ(PlatformProfile::build(OsKind::Mac, in).homeDir, fs::path("~"));
    EXPECT_EQ(PlatformProfile::build(OsKind::Linux, in).homeDir, fs::path("~"));
}

TEST(PlatformProfile, HiddenFolderIsPrivateAndRecreatedWhenDeleted) {
    SettingsFixture fixture(OsKind::Linux);
    fixture.setup();
    fs::remove_all(fixture.hiddenFolder());
    // The second run must not assume that the folder made by the first is still there.
    fixture.setup();
    ASSERT_TRUE(fs::is_directory(fixture.hiddenFolder()));
    // This asks for the real host, not the Linux profile under test. It comes after the directory
    // check, so re-creation is still verified on Windows.
    if (platform::currentOs() == OsKind::Windows) {
        GTEST_SKIP() << "Windows has no Unix file modes";
    }
    // Full rights for the owner and none for group or others, mode 0700.
    EXPECT_EQ(fs::status(fixture.hiddenFolder()).permissions(), fs::perms::owner_all);
}

// A start from the Finder may name the process with -psn_<n>_<n>: on macOS
// that is no argument of ours, elsewhere it is refused like any other.
TEST(CommandLine, ProcessSerialNumberIsPassedOverOnMacOnly) {
    using Action = CommandLine::Action;
    // The wording of the problem depends on position. An unrecognised first argument is an unknown
    // option, while anything after an accepted one is an unexpected argument. On macOS the serial
    // number is dropped before this counts, so in "-psn_0_1 --version -h" it is -h that is
    // refused.
    const struct {
        OsKind os;
        std::vector<std::string> args;
        Action action;
        std::string problem;
    } cases[] = {
        {OsKind::Mac, {}, Action::Run, ""},
        {OsKind::Mac, {"-psn_0_12345"}, Action::Run, ""},
        {OsKind::Mac, {"-psn_0_12345", "--version"}, Action::PrintVersion, ""},
        {OsKind::Mac, {"--help", "-psn_0_12345"}, Action::PrintHelp, ""},
        {OsKind::Mac, {"-psn_0_1", "--version", "-h"}, Action::Misuse, "unexpected argument -h"},
        // Only that form: anything else is still an unknown option.
        {OsKind::Mac, {"-psn_0"}, Action::Misuse, "unknown option -psn_0"},
        {OsKind::Mac, {"-psn_0_"}, Action::Misuse, "unknown option -psn_0_"},
        {OsKind::Mac, {"-psn_x_1"}, Action::Misuse, "unknown option -psn_x_1"},
        {OsKind::Mac, {"--psn_0_1"}, Action::Misuse, "unknown option --psn_0_1"},
        {OsKind::Mac, {"--verbose", "-psn_0_1"}, Action::Misuse, "unknown option --verbose"},
        {OsKind::Linux, {"-psn_0_12345"}, Action::Misuse, "unknown option -psn_0_12345"},
        {OsKind::Windows, {"-psn_0_12345"}, Action::Misuse, "unknown option -psn_0_12345"},
        {OsKind::Linux, {"--version", "-psn_0_1"}, Action::Misuse, "unexpected argument -psn_0_1"},
    };
    for (const auto& c : cases) {
        // Joins the arguments into a label, so a failure shows which row of the table it came
        // from.
        std::string shown;
        for (const auto& a : c.args) {
            shown += " " + a;
        }
        SCOPED_TRACE(std::to_string(static_cast<int>(c.os)) + ":" + shown);
        const auto line = CommandLine::read(c.os, c.args);
        EXPECT_EQ(line.action, c.action);
        EXPECT_EQ(line.problem, c.problem);
    }
}

// The guardian's private option asks for the guardian only with its link and
// folder; the guardian itself then checks the link (Guardian::run).
TEST(CommandLine, GuardianOptionCountsOnlyWithItsTwoArguments) {
    using Action = CommandLine::Action;
    const struct {
        std::vector<std::string> args;
        Action action;
    } cases[] = {
        {{"--kestrix-guardian", "3", "/home/u/.Kestrix"}, Action::Guard},
        {{"--kestrix-guardian"}, Action::Misuse},
        {{"--kestrix-guardian", "3"}, Action::Misuse},
        {{"--kestrix-guardian", "3", "/home/u/.Kestrix", "--version"}, Action::Misuse},
        {{"--version", "--kestrix-guardian", "3"}, Action::Misuse},
    };
    for (const OsKind os : {OsKind::Linux, OsKind::Windows, OsKind::Mac}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.args.size()) + " arguments, first " + c.args.front());
            const auto line = CommandLine::read(os, c.args);
            EXPECT_EQ(line.action, c.action);
            if (c.action == Action::Misuse && c.args.front() != "--version") {
                EXPECT_EQ(line.problem, "unknown option --kestrix-guardian");
            }
        }
    }
}

TEST(Texts, TablesShareKeysAndResolveLanguageDependentText) {
    // Equal sizes together with every English key being found in the Chinese table prove that the
    // key sets are the same, without a second loop the other way.
    ASSERT_EQ(g_language_en.size(), g_language_cn.size());
    for (const auto& [key, text] : g_language_en) {
        EXPECT_TRUE(g_language_cn.count(key)) << key;
    }
    SettingsFixture fixture(OsKind::Linux, "en_US");
    fixture.setup();
    EXPECT_EQ(fillText(Settings::get_text("line"), "Japan"), "Line: Japan");
    EXPECT_EQ(fillText(Settings::get_text("warning_expired"), "1024"),
              "Your Premium has expired.(uid=1024)");
    EXPECT_EQ(Settings::get_text("warning"), "Warning");
    EXPECT_EQ(Settings::get_ges("res_login"), Settings::VPN_RES_PATH / "login_button.png");
    // With false the argument is taken as a plain file name, not as a key that depends on the
    // language. The path is kept to show below that switching the language leaves it alone.
    const auto icon = Settings::get_ges("icon.png", false);

    Settings::setLanguage(2);
    EXPECT_EQ(fillText(Settings::get_text("line"), "Japan"), "线路: Japan");
    EXPECT_EQ(Settings::get_text("warning"), "警告");
    EXPECT_EQ(Settings::get_text("warning_running"), "程序正在运行");
    EXPECT_EQ(fillText(Settings::get_text("warning_limit"), "7"),
              "由于政策原因, Kestrix在中国大陆不提供服务。(uid=7)");
    EXPECT_EQ(Settings::get_ges("res_login"), Settings::VPN_RES_PATH / "login_button_cn.png");
    EXPECT_EQ(Settings::get_ges("icon.png", false), icon);
}

TEST(Texts, ReadersOnOtherThreadsSeeWholeTablesWhileTheLanguageSwitches) {
    SettingsFixture fixture(OsKind::Linux, "en_US");
    fixture.setup();
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    // The reader counts bad sightings in an atomic, and the main thread checks the total after the
    // join. The lambda uses locals by reference, so the thread must be joined before they go out
    // of scope.
    std::thread reader([&] {
        while (!done) {
            const TextTable* table = Settings::language();
            if (table != &g_language_en && table != &g_language_cn) {
                ++mixed;
            }
            const auto text = Settings::get_text("vpn_open");
            if (text != "Open" && text != "开启") {
                ++mixed;
            }
        }
    });
    // Alternates between 1 and 2, so each call really switches the table while the reader is
    // running.
    for (int i = 0; i < 2000; ++i) {
        Settings::setLanguage(i % 2 + 1);
    }
    done = true;
    reader.join();
    EXPECT_EQ(mixed, 0);
}

TEST(Uid, IsReadAndWrittenAsOneValueAcrossThreads) {
    SettingsFixture fixture;
    EXPECT_EQ(Settings::uid(), -1);
    // One id is a number and the other a string, so a read that mixed the type of one with the
    // content of the other would match neither.
    const nlohmann::json a = 123456789, b = "account-text-id-of-some-length";
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            Settings::setUid(i % 2 ? a : b);
        }
        done = true;
    });
    // The value -1 is allowed as well, because the loop may read before the writer has stored its
    // first id.
    while (!done) {
        const auto seen = Settings::uid();
        if (seen != a && seen != b && seen != -1) {
            ++torn;
        }
    }
    writer.join();
    EXPECT_EQ(torn, 0);
}

// Each of the six bytes becomes two hex digits, zero padded, with colons between: 6 * 2 + 5 = 17
// characters. The id of the real machine must have that length too, whether or not an address was
// found.
TEST(Device, IdIsTheHardwareAddressInLowerCasePairs) {
    EXPECT_EQ(Device::idFrom(Device::Address{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}),
              "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(Device::get_uuid().size(), 17u);
}

TEST(Device, WithoutAddressARandomMulticastIdDiffersEachTime) {
    const std::string first = Device::idFrom(std::nullopt);
    const std::string second = Device::idFrom(std::nullopt);
    EXPECT_NE(first, second);
    for (const auto& id : {first, second}) {
        ASSERT_EQ(id.size(), 17u);
        // The lowest bit of the first byte marks a multicast address. Network adapters carry
        // addresses with this bit clear, so a random id cannot be mistaken for a real one.
        EXPECT_EQ(std::stoi(id.substr(0, 2), nullptr, 16) & 1, 1) << id;
    }
}

TEST(NoProxy, ServiceDomainIsAddedAndUserEntriesKept) {
    // The domain goes in twice, bare and with a leading dot for its subdomains. An empty list must
    // not leave a comma in front, and in the second case the bare form is already present, so just
    // the dotted one is appended.
    EXPECT_EQ(extendNoProxy("", "kestrix.localhost"), "kestrix.localhost,.kestrix.localhost");
    EXPECT_EQ(extendNoProxy("localhost,.corp.example,kestrix.localhost", "kestrix.localhost"),
              "localhost,.corp.example,kestrix.localhost,.kestrix.localhost");
}

}  // namespace
}  // namespace kestrix
