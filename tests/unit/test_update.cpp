#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

#include "src/api/InstallerMac.h"
#include "src/api/InstallerWindows.h"
#include "src/platform/CodeSignRecorder.h"
#include "src/settings/Settings.h"
#include "tests/support/RecordingRunner.h"
#include "tests/support/TempHome.h"

namespace kestrix {
namespace {

using test::Argv;
using test::RecordingRunner;
using Json = nlohmann::ordered_json;

const std::string kImage = "/home/someone/.kestrix/KestrixInstaller.dmg";
const Argv kDetach{"hdiutil", "detach", "/Volumes/Kestrix"};
const Argv kAttach{"hdiutil", "attach", kImage};
const Argv kRemove{"rm", "-rf", kImage};

const std::string kTeamId = "AB12CD34EF";
const std::string kVersion = "1.4.0";

Argv verify(const std::string& bundle) {
    return {"codesign",
            "--verify",
            "--deep",
            "--strict",
            "-R",
            "=anchor apple generic and certificate leaf[subject.OU] = \"AB12CD34EF\"",
            "/Volumes/Kestrix/" + bundle};
}

Argv plist(const std::string& bundle) {
    return {"/usr/libexec/PlistBuddy", "-c", "Print :CFBundleShortVersionString",
            "/Volumes/Kestrix/" + bundle + "/Contents/Info.plist"};
}

// Every bundle carries the announced version unless a test says otherwise.
std::shared_ptr<RecordingRunner> announcedBundles() {
    auto runner = std::make_shared<RecordingRunner>();
    runner->answer({"/usr/libexec/PlistBuddy"}, {0, kVersion + "\n"});
    return runner;
}

class ScriptedListing final : public FolderListing {
public:
    std::set<std::string> existing;
    std::map<std::string, std::vector<std::string>> folders;

    bool exists(const std::filesystem::path& path) const override {
        return existing.count(path.string()) > 0;
    }
    std::vector<std::string> entries(const std::filesystem::path& folder) const override {
        const auto it = folders.find(folder.string());
        return it == folders.end() ? std::vector<std::string>{} : it->second;
    }
};

class MacUpdate : public ::testing::Test {
protected:
    // The image mounts holding `entries`.
    ApiResult install(std::vector<std::string> entries, bool leftoverVolume = false) {
        auto listing = std::make_shared<ScriptedListing>();
        listing->folders["/Volumes/Kestrix"] = std::move(entries);
        if (leftoverVolume) {
            listing->existing.insert("/Volumes/Kestrix");
        }
        const auto image = codesign::holdRecorded(kImage);
        return MacInstaller(runner, listing, kTeamId).install(image.get(), kVersion);
    }

    void SetUp() override { fixture.setup(); }

    test::SettingsFixture fixture{platform::OsKind::Mac, "en_US"};
    std::shared_ptr<RecordingRunner> runner = announcedBundles();
    const Json ok{{"code", 200}, {"message", "ok"}};
};

TEST_F(MacUpdate, LeftoverVolumeIsDetachedBeforeTheImageIsAttached) {
    EXPECT_EQ(install({}, true), ok);
    const auto calls = runner->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], kDetach);
    EXPECT_EQ(calls[1], kAttach);

    runner->clear();
    install({});
    EXPECT_EQ(runner->calls().front(), kAttach);
}

TEST_F(MacUpdate, EveryBundleIsVerifiedThenAllAreCopiedInOneCommandThenCleanedUp) {
    EXPECT_EQ(install({"Kestrix.app", "Applications", "Helper.app", "README.txt", ".app.txt"}), ok);
    EXPECT_EQ(runner->calls(), (std::vector<Argv>{kAttach,
                                                  verify("Helper.app"),
                                                  plist("Helper.app"),
                                                  verify("Kestrix.app"),
                                                  plist("Kestrix.app"),
                                                  {"cp", "-R", "-f", "/Volumes/Kestrix/Helper.app",
                                                   "/Volumes/Kestrix/Kestrix.app", "/Applications"},
                                                  kDetach,
                                                  kRemove}));
}

TEST_F(MacUpdate, ImageWithoutBundlesCopiesNothingAndStillSucceeds) {
    EXPECT_EQ(install({"Applications", "Kestrix.pkg"}), ok);
    EXPECT_EQ(runner->calls(), (std::vector<Argv>{kAttach, kDetach, kRemove}));
}

TEST_F(MacUpdate, OneBundleWhoseSignatureFailsStopsTheInstallation) {
    runner->answer(verify("Kestrix.app"), {1, ""});
    const ApiResult result = install({"Helper.app", "Kestrix.app", "Zed.app"});
    EXPECT_NE(result["code"], 200);
    EXPECT_FALSE(result["message"].get<std::string>().empty());
    // Nothing is copied, and no bundle after the failing one is looked at.
    EXPECT_EQ(runner->calls(),
              (std::vector<Argv>{kAttach, verify("Helper.app"), plist("Helper.app"),
                                 verify("Kestrix.app"), kDetach, kRemove}));
}

// An older image of ours, signed as well, is not what was announced.
TEST_F(MacUpdate, ABundleOfAnotherVersionStopsTheInstallation) {
    runner->answer(plist("Kestrix.app"), {0, "1.3.9\n"});
    const ApiResult result = install({"Kestrix.app"});
    EXPECT_EQ(result["message"],
              "The update is not the version that was announced. Nothing was installed.");
    EXPECT_EQ(runner->calls(), (std::vector<Argv>{kAttach, verify("Kestrix.app"),
                                                  plist("Kestrix.app"), kDetach, kRemove}));
}

TEST_F(MacUpdate, ToolFailuresThatMatterFailTheUpdateAndOthersAreIgnored) {
    struct Case {
        const char* name;
        Argv failing;
        bool succeeds;
        std::vector<Argv> calls;
    };
    const Argv copy{"cp", "-R", "-f", "/Volumes/Kestrix/Kestrix.app", "/Applications"};
    const Case cases[] = {
        {"attach", kAttach, false, {kAttach, kRemove}},
        {"copy", {"cp"}, false, {kAttach, verify("Kestrix.app"), plist("Kestrix.app"), copy, kDetach, kRemove}},
        {"detach", kDetach, true, {kAttach, verify("Kestrix.app"), plist("Kestrix.app"), copy, kDetach, kRemove}},
        {"rm", {"rm"}, true, {kAttach, verify("Kestrix.app"), plist("Kestrix.app"), copy, kDetach, kRemove}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runner = announcedBundles();
        // -1: the tool could not even be started.
        runner->answer(c.failing, {-1, ""});
        const ApiResult result = install({"Kestrix.app"});
        EXPECT_EQ(result["code"] == 200, c.succeeds) << result.dump();
        EXPECT_TRUE(result["message"].is_string());
        EXPECT_EQ(runner->calls(), c.calls);
    }
}

TEST(WindowsUpdate, InstallerRunsOnlyWhenSignedByUsOfTheAnnouncedVersionAndSucceedsOnZero) {
    test::SettingsFixture fixture(platform::OsKind::Windows, "en_US");
    fixture.setup();
    const std::string ours = "Larkhaven Software Ltd";
    const std::string announced = "1.4";
    struct Case {
        std::optional<std::string> signedBy;  // nothing: no signature that verifies
        std::optional<std::string> version;   // the program's product version
        int exitStatus;
        bool runs;
        int code;
    };
    const Case cases[] = {
        {std::nullopt, "1.4.0.0", 0, false, 403},
        // A valid signature of another publisher is no better than none.
        {"Someone Else Ltd", "1.4.0.0", 0, false, 403},
        {"Larkhaven Software", "1.4.0.0", 0, false, 403},
        // Ours, but not what was announced: an older one among them.
        {ours, "1.3.9.0", 0, false, 403},
        {ours, "1.4.0.1", 0, false, 403},
        {ours, std::nullopt, 0, false, 403},
        {ours, "1.4.0.0", 0, true, 200},
        {ours, "1.4.0.0", 1602, true, 500},  // the user cancelled the installer
        {ours, "1.4.0.0", -1, true, 500},    // it could not be started
    };
    const std::filesystem::path file = "C:\\Users\\someone\\.kestrix\\KestrixInstaller.exe";
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.signedBy.value_or("unsigned") << " "
                                        << c.version.value_or("no version") << " " << c.exitStatus);
        codesign::clearRecorded();
        codesign::setSigner(c.signedBy);
        codesign::setVersion(c.version);
        std::vector<std::filesystem::path> launched;
        WindowsInstaller installer(ours, [&](const std::filesystem::path& program) {
            launched.push_back(program);
            return c.exitStatus;
        });
        const auto held = codesign::holdRecorded(file);
        const ApiResult result = installer.install(held.get(), announced);
        EXPECT_EQ(result["code"], c.code);
        if (c.code == 200) {
            EXPECT_EQ(result["message"], "ok");
        } else {
            EXPECT_FALSE(result["message"].get<std::string>().empty());
        }
        EXPECT_EQ(codesign::recordedChecks(),
                  (std::vector<codesign::RecordedCheck>{{file, ours}}));
        EXPECT_EQ(launched, c.runs ? std::vector<std::filesystem::path>{file}
                                   : std::vector<std::filesystem::path>{});
    }
    EXPECT_EQ(WindowsInstaller("Us", nullptr).install(nullptr, announced)["code"], 403);
    codesign::clearRecorded();
}

TEST(PackageManagedUpdate, OffersNoDownloadAndPointsToThePackageManager) {
    test::SettingsFixture fixture(platform::OsKind::Linux, "en_US");
    fixture.setup();
    PackageManagedInstaller installer;
    EXPECT_TRUE(installer.fileName().empty());
    const ApiResult result = installer.install(nullptr, {});
    EXPECT_NE(result["code"], 200);
    EXPECT_NE(result["message"].get<std::string>().find("package manager"), std::string::npos);
}

// What the installers tell the user is in the user's language.
TEST(UpdateTexts, RefusalsAndFailuresSpeakTheUsersLanguage) {
    test::SettingsFixture fixture(platform::OsKind::Windows, "en_US");
    fixture.setup();
    struct Case {
        int language;
        const char* untrusted;
        const char* notAnnounced;
        const char* incomplete;
        const char* notOffered;
    };
    const Case cases[] = {
        {1, "The signature of the update could not be verified. It was not run.",
         "The update is not the version that was announced. It was not run.",
         "The update did not complete. Kestrix was not updated.", "package manager"},
        {2, "无法验证更新的签名，未运行该更新。", "更新不是所公布的版本，未运行该更新。",
         "更新未完成，Kestrix 未被更新。", "软件包管理器"},
    };
    const auto held = codesign::holdRecorded("KestrixInstaller.exe");
    const WindowsInstaller installer("Us Ltd", [](const std::filesystem::path&) { return 1; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        Settings::setLanguage(c.language);
        struct Refusal {
            std::optional<std::string> signer;
            const char* version;
            const char* message;
        };
        for (const Refusal& r : {Refusal{std::nullopt, "1.0.0.0", c.untrusted},
                                 Refusal{"Us Ltd", "0.9.0.0", c.notAnnounced},
                                 Refusal{"Us Ltd", "1.0.0.0", c.incomplete}}) {
            codesign::setSigner(r.signer);
            codesign::setVersion(r.version);
            EXPECT_EQ(WindowsInstaller(installer).install(held.get(), "1.0")["message"], r.message);
        }
        EXPECT_NE(PackageManagedInstaller().install(nullptr, {})["message"].get<std::string>().find(
                      c.notOffered),
                  std::string::npos);
    }
    codesign::clearRecorded();
}

}  // namespace
}  // namespace kestrix
