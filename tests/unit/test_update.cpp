/*
 * Checks the update installers for macOS, Windows and package-managed Linux without mounting an
 * image, checking a real signature or starting a program. The macOS tests drive MacInstaller with
 * a recording runner and a scripted file system that write to one record, so an expectation can
 * state the whole order of tool calls and folder steps, clean-up included. Answers are scripted
 * per command or leading arguments and have to be set before install() runs. The Windows tests set
 * signer and version in recorded code-signing state and pass a lambda as launcher. One test
 * exercises the real file steps in a temporary folder.
 */
#include <gtest/gtest.h>

#include <algorithm>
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
// The folders the scripted file system makes: the prefix asked for, then "1".
const std::string kMount = "/home/someone/.kestrix/update-volume-1";
const std::string kStaging = "/Applications/.Kestrix-update-1";
// This path under /Volumes is where a volume of an earlier attempt may still be mounted. It
// differs from kDetach, which names the folder made for the current attempt.
const Argv kDetachLeftover{"hdiutil", "detach", "/Volumes/Kestrix"};
const Argv kMakeMount{"(mkdir)", kMount};
const Argv kAttach{"hdiutil",     "attach", "-nobrowse", "-noautoopen",
                   "-mountpoint", kMount,   "-plist",    kImage};
const Argv kDetach{"hdiutil", "detach", kMount};
const Argv kRemoveMount{"(rmdir)", kMount};
const Argv kRemove{"rm", "-rf", kImage};
const Argv kMakeStaging{"(mkdir)", kStaging};
const Argv kRemoveStaging{"rm", "-rf", kStaging};

const std::string kTeamId = "AB12CD34EF";
const std::string kVersion = "1.4.0";

// The check expected for a bundle, whether it lies on the mounted image or in the staging folder.
// The leading "=" makes codesign read the requirement as text instead of as a file name. The team
// id is spelled out here, so it has to change together with kTeamId.
Argv verify(const std::string& bundle) {
    return {"codesign", "--verify",
            "--deep",   "--strict",
            "-R",       "=anchor apple generic and certificate leaf[subject.OU] = \"AB12CD34EF\"",
            bundle};
}

// The path is built on kMount alone because the expected calls read the version only from the
// mounted bundle. The copy in the staging folder is checked by signature but not asked for its
// version again.
Argv plist(const std::string& bundle) {
    return {"/usr/libexec/PlistBuddy", "-c", "Print :CFBundleShortVersionString",
            kMount + "/" + bundle + "/Contents/Info.plist"};
}

// Works one character at a time, so the "&" of an entity just written is not escaped again:
// "a<b&c" becomes "a&lt;b&amp;c". The last branch builds a std::string to give the whole
// conditional one type.
std::string xmlEscaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    }
    return out;
}

// What `hdiutil attach -plist` prints for an image with one partition map and
// one volume per mount point.
std::string attachPlist(const std::vector<std::string>& mountPoints) {
    std::string volumes;
    // Only the mount point varies between volumes; the device entry is the same for each. An empty
    // list leaves just the partition map below, which has no mount-point key, so a reader of the
    // report has to cope with an entity that is not mounted.
    for (const auto& point : mountPoints) {
        volumes +=
            "\t\t<dict>\n\t\t\t<key>content-hint</key>\n\t\t\t<string>Apple_HFS</string>\n"
            "\t\t\t<key>dev-entry</key>\n\t\t\t<string>/dev/disk4s1</string>\n"
            "\t\t\t<key>mount-point</key>\n\t\t\t<string>" +
            xmlEscaped(point) +
            "</string>\n\t\t\t<key>potentially-mountable</key>\n\t\t\t<true/>\n"
            "\t\t\t<key>volume-kind</key>\n\t\t\t<string>hfs</string>\n\t\t</dict>\n";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n\t<key>system-entities</key>\n\t<array>\n"
           "\t\t<dict>\n\t\t\t<key>content-hint</key>\n\t\t\t<string>GUID_partition_scheme</"
           "string>\n"
           "\t\t\t<key>dev-entry</key>\n\t\t\t<string>/dev/disk4</string>\n"
           "\t\t\t<key>potentially-mountable</key>\n\t\t\t<false/>\n\t\t</dict>\n" +
           volumes + "\t</array>\n</dict>\n</plist>\n";
}

// The image mounts where it was asked to, and every bundle carries the
// announced version, unless a test says otherwise.
std::shared_ptr<RecordingRunner> scriptedTools() {
    // These two answers are defaults that a test replaces by scripting the same or a longer
    // command afterwards. The version ends in a newline, as a command line tool prints it, so the
    // installer has to drop that before comparing. Other commands get no answer here, and the
    // tests count on those succeeding.
    auto runner = std::make_shared<RecordingRunner>();
    runner->answer({"hdiutil", "attach"}, {0, attachPlist({kMount})});
    runner->answer({"/usr/libexec/PlistBuddy"}, {0, kVersion + "\n"});
    return runner;
}

// A file system of a few named entries. Its own steps go into the runner's
// record as "(mkdir)", "(rename)" and "(rmdir)", in order with the tools, and
// fail where the runner is told to answer them so.
class ScriptedFiles final : public InstallerFiles {
public:
    explicit ScriptedFiles(std::shared_ptr<RecordingRunner> runner) : runner_(std::move(runner)) {}

    std::set<std::string> mounted;                            // volumes that exist
    std::map<std::string, std::vector<std::string>> folders;  // entries of each volume
    std::map<std::string, std::string> tree;  // what lies at each path; "" an empty folder

    bool exists(const std::filesystem::path& path) const override {
        // A path exists if it is a mounted volume or a key of `tree`. Parent folders are not
        // implied by their contents: having "/a/b" in the tree does not make "/a" exist.
        return mounted.count(path.string()) > 0 || tree.count(path.string()) > 0;
    }
    std::vector<std::string> entries(const std::filesystem::path& folder) const override {
        const auto it = folders.find(folder.string());
        return it == folders.end() ? std::vector<std::string>{} : it->second;
    }
    std::optional<std::filesystem::path> makeFreshFolder(const std::string& prefix) override {
        // The suffix is fixed, so asking twice for one prefix gives the same path and empties its
        // entry again. That is enough here because an installation asks for each prefix once, and
        // it lets the tests spell out the expected paths.
        const std::string folder = prefix + "1";
        if (runner_->run({"(mkdir)", folder}).exitCode != 0) {
            return std::nullopt;
        }
        tree[folder] = "";
        return folder;
    }
    bool rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        // Both entries are looked up first, but the attempt is recorded even if it is then
        // refused. The target may be absent or an empty folder, as with a directory rename on
        // POSIX: a fresh aside folder holding "" is accepted, while a target holding "old
        // Helper.app" is refused. Only the exact key moves, not paths below it.
        const auto source = tree.find(from.string());
        const auto target = tree.find(to.string());
        if (runner_->run({"(rename)", from.string(), to.string()}).exitCode != 0 ||
            source == tree.end() || (target != tree.end() && !target->second.empty())) {
            return false;
        }
        // The content is copied out before the erase, which would leave `source` dangling.
        const std::string moved = source->second;
        tree.erase(source);
        tree[to.string()] = moved;
        return true;
    }
    bool removeEmptyFolder(const std::filesystem::path& folder) override {
        // Only the record and the scripted exit code matter here; the tree keeps its entry. The
        // same goes for "rm", which reaches the runner but not the tree, so what a deletion would
        // have met can still be examined afterwards.
        return runner_->run({"(rmdir)", folder.string()}).exitCode == 0;
    }

    // What lies at `path`; "nothing" when nothing does.
    std::string at(const std::string& path) const {
        const auto it = tree.find(path);
        return it == tree.end() ? "nothing" : it->second;
    }

private:
    std::shared_ptr<RecordingRunner> runner_;
};

Argv rename(const std::string& from, const std::string& to) {
    return {"(rename)", from, to};
}

// Gives each test a fresh runner with the default answers and an install() that builds the file
// system and runs one update. A test that installs several times replaces `runner` before each
// round, since otherwise the calls of earlier rounds would stay in the record.
class MacUpdate : public ::testing::Test {
protected:
    // The image mounts holding `entries`; `installed` are the bundles in
    // /Applications. Each bundle's copy appears in the staging folder, as cp
    // would make it.
    ApiResult install(std::vector<std::string> entries, std::vector<std::string> installed = {},
                      bool leftoverVolume = false, const std::string& image = kImage) {
        // The file system is built anew for every installation from the current `runner`. A test
        // therefore scripts its answers before calling install(), and `files` is null until then.
        files = std::make_shared<ScriptedFiles>(runner);
        // The copies are put in place up front because the recorded "cp" creates nothing. The
        // prefixes "new " and "old " let a test tell from at() which version ended up at a path.
        for (const auto& name : entries) {
            files->tree[kStaging + "/" + name] = "new " + name;
        }
        for (const auto& name : installed) {
            files->tree["/Applications/" + name] = "old " + name;
        }
        // The volume's listing is keyed by the folder the installer will make beside the image, so
        // an image in another home directory gets a matching mount folder. `entries` is moved from
        // here, which is why the loop that reads it comes first.
        files->folders[std::filesystem::path(image).parent_path().string() + "/update-volume-1"] =
            std::move(entries);
        if (leftoverVolume) {
            files->mounted.insert("/Volumes/Kestrix");
        }
        // The held file is owned here and lent to the installer as a plain pointer, so it has to
        // live until install() returns.
        const auto held = codesign::holdRecorded(image);
        return MacInstaller(runner, files, kTeamId).install(held.get(), kVersion);
    }

    void SetUp() override { fixture.setup(); }

    test::SettingsFixture fixture{platform::OsKind::Mac, "en_US"};
    std::shared_ptr<RecordingRunner> runner = scriptedTools();
    std::shared_ptr<ScriptedFiles> files;
    // Results are compared with this as a whole, so a successful update has to return exactly
    // these two fields, with no additional ones.
    const Json ok{{"code", 200}, {"message", "ok"}};
};

// A leftover volume is still detached first, but a busy one that stays
// mounted no longer decides where the new image goes.
TEST_F(MacUpdate, LeftoverVolumeIsDetachedFirstAndOneThatStaysIsNoObstacle) {
    // Status 0 detaches the old volume and 1 leaves it mounted. Both rounds expect the same calls
    // and outcome, because the new image is attached at its own folder instead of under /Volumes.
    for (const int detachStatus : {0, 1}) {
        SCOPED_TRACE(detachStatus);
        runner = scriptedTools();
        runner->answer(kDetachLeftover, {detachStatus, ""});
        EXPECT_EQ(install({"Kestrix.app"}, {"Kestrix.app"}, true), ok);
        const auto calls = runner->calls();
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls[0], kDetachLeftover);
        EXPECT_EQ(calls[1], kMakeMount);
        EXPECT_EQ(calls[2], kAttach);
        ASSERT_FALSE(runner->callsOf("codesign").empty());
        EXPECT_EQ(runner->callsOf("codesign").front(), verify(kMount + "/Kestrix.app"));
        EXPECT_EQ(files->at("/Applications/Kestrix.app"), "new Kestrix.app");
    }
    // Without a leftover volume there is no detach at the start, so making the mount folder is the
    // first call.
    runner = scriptedTools();
    install({});
    EXPECT_EQ(runner->calls().front(), kMakeMount);
}

// What hdiutil reports is where the image is; only our own folder is trusted
// to hold the new image (paths in its report are XML text).
TEST_F(MacUpdate, OnlyTheImageMountedAtOurOwnFolderIsVerifiedAndInstalled) {
    // The characters "&", "<" and ">" make the path in the report differ from the path on disk.
    // The installer has to decode the XML text before comparing: "Tom &amp; &lt;Jerry&gt;" in the
    // report stands for "Tom & <Jerry>".
    const std::string image = "/Users/Tom & <Jerry>/.Kestrix/KestrixInstaller.dmg";
    const std::string mount = "/Users/Tom & <Jerry>/.Kestrix/update-volume-1";
    const Argv attach{"hdiutil",     "attach", "-nobrowse", "-noautoopen",
                      "-mountpoint", mount,    "-plist",    image};
    const struct {
        const char* name;
        std::string output;
        bool installs;
    } cases[] = {
        {"ours", attachPlist({mount}), true},
        {"ours among others", attachPlist({"/Volumes/Other", mount}), true},
        // An image that mounted beside a busy old volume.
        {"another", attachPlist({"/Volumes/Kestrix 1"}), false},
        {"unescaped", attachPlist({"/Users/Tom &amp; &lt;Jerry&gt;/.Kestrix/update-volume-1"}),
         false},
        {"no volume", attachPlist({}), false},
        {"no report", "", false},
    };
    // In the "unescaped" case the path is already escaped before attachPlist escapes it again, so
    // the report holds "&amp;amp;". Decoded once, that gives "&amp;" and does not match the
    // folder; a reader that decoded twice would accept it by mistake.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runner = scriptedTools();
        runner->answer({"hdiutil", "attach"}, {0, c.output});
        const ApiResult result = install({"Kestrix.app"}, {"Kestrix.app"}, false, image);
        if (c.installs) {
            EXPECT_EQ(result, ok);
            // One check is for the bundle on the image and one for its copy in the staging folder.
            EXPECT_EQ(runner->callsOf("codesign").size(), 2u);
            EXPECT_EQ(files->at("/Applications/Kestrix.app"), "new Kestrix.app");
        } else {
            EXPECT_EQ(result["message"], "The update could not be opened. Nothing was installed.");
            EXPECT_EQ(files->at("/Applications/Kestrix.app"), "old Kestrix.app");
            // The attach command itself succeeded, so the folder is detached even though the
            // report does not name it. A failed attach command, by contrast, leads to no detach.
            // No codesign call may appear, since the bundle must not be looked at.
            EXPECT_EQ(runner->calls(), (std::vector<Argv>{{"(mkdir)", mount},
                                                          attach,
                                                          {"hdiutil", "detach", mount},
                                                          {"(rmdir)", mount},
                                                          {"rm", "-rf", image}}));
        }
    }
}

// Each bundle is copied beside the installed one and checked there, then the
// old one is renamed aside, the copy renamed into its place, and the old one
// deleted: nothing of the old version stays inside the new one.
TEST_F(MacUpdate, EveryBundleIsVerifiedCopiedBesideAndRenamedIntoPlaceThenCleanedUp) {
    // Only names ending in ".app" count as bundles, so ".app.txt" and the "Applications" entry are
    // passed over. Kestrix.app is listed first, yet the expected calls begin with Helper.app: the
    // order does not follow the listing.
    EXPECT_EQ(install({"Kestrix.app", "Applications", "Helper.app", "README.txt", ".app.txt"},
                      {"Kestrix.app"}),
              ok);
    const std::string aside = "/Applications/.Kestrix.app.old-1";
    // Helper.app has no installed version, so it gets no aside folder and a single rename. Every
    // bundle is verified on the image before staging begins, and every copy is verified before the
    // first rename touches an installed bundle. The old version is deleted only after all renames
    // have succeeded, as until then it is needed to go back.
    EXPECT_EQ(
        runner->calls(),
        (std::vector<Argv>{kMakeMount,
                           kAttach,
                           verify(kMount + "/Helper.app"),
                           plist("Helper.app"),
                           verify(kMount + "/Kestrix.app"),
                           plist("Kestrix.app"),
                           kMakeStaging,
                           {"cp", "-R", kMount + "/Helper.app", kMount + "/Kestrix.app", kStaging},
                           verify(kStaging + "/Helper.app"),
                           verify(kStaging + "/Kestrix.app"),
                           {"(mkdir)", aside},
                           rename(kStaging + "/Helper.app", "/Applications/Helper.app"),
                           rename("/Applications/Kestrix.app", aside),
                           rename(kStaging + "/Kestrix.app", "/Applications/Kestrix.app"),
                           kRemoveStaging,
                           {"rm", "-rf", aside},
                           kDetach,
                           kRemoveMount,
                           kRemove}));
    EXPECT_EQ(files->at("/Applications/Kestrix.app"), "new Kestrix.app");
    EXPECT_EQ(files->at("/Applications/Helper.app"), "new Helper.app");
    EXPECT_EQ(files->at(aside), "old Kestrix.app");  // as rm would find it
}

TEST_F(MacUpdate, ImageWithoutBundlesCopiesNothingAndStillSucceeds) {
    // With nothing to install, neither the staging folder nor any signature check is needed, but
    // the image is still detached and deleted.
    EXPECT_EQ(install({"Applications", "Kestrix.pkg"}), ok);
    EXPECT_EQ(runner->calls(),
              (std::vector<Argv>{kMakeMount, kAttach, kDetach, kRemoveMount, kRemove}));
}

TEST_F(MacUpdate, OneBundleWhoseSignatureFailsStopsTheInstallation) {
    // The answer names one bundle in full, so the checks of the others still succeed. Helper.app
    // passes both of its checks before the failure, which shows that one good bundle is not
    // installed on its own.
    runner->answer(verify(kMount + "/Kestrix.app"), {1, ""});
    const ApiResult result = install({"Helper.app", "Kestrix.app", "Zed.app"});
    EXPECT_NE(result["code"], 200);
    EXPECT_FALSE(result["message"].get<std::string>().empty());
    // Nothing is copied, and no bundle after the failing one is looked at.
    EXPECT_EQ(
        runner->calls(),
        (std::vector<Argv>{kMakeMount, kAttach, verify(kMount + "/Helper.app"), plist("Helper.app"),
                           verify(kMount + "/Kestrix.app"), kDetach, kRemoveMount, kRemove}));
}

// An older image of ours, signed as well, is not what was announced.
TEST_F(MacUpdate, ABundleOfAnotherVersionStopsTheInstallation) {
    // This answer is narrower than the default one for PlistBuddy and applies to Kestrix.app
    // alone. The signature check still passes, so the refusal comes from comparing 1.3.9 with the
    // announced 1.4.0.
    runner->answer(plist("Kestrix.app"), {0, "1.3.9\n"});
    const ApiResult result = install({"Kestrix.app"});
    EXPECT_EQ(result["message"],
              "The update is not the version that was announced. Nothing was installed.");
    EXPECT_EQ(runner->calls(),
              (std::vector<Argv>{kMakeMount, kAttach, verify(kMount + "/Kestrix.app"),
                                 plist("Kestrix.app"), kDetach, kRemoveMount, kRemove}));
}

// Whatever step fails, every installed bundle is the old one again, in its
// place, and the failure says so; only the leftovers of the attempt go.
TEST_F(MacUpdate, AFailureOnTheWayIntoApplicationsLeavesTheOldBundlesInPlace) {
    const std::string kestrixAside = "/Applications/.Kestrix.app.old-1";
    const std::string helperAside = "/Applications/.Helper.app.old-1";
    const std::string notCopied =
        "The update could not be copied into /Applications. Please try again.";
    // The tails show how far back each failure has to go. Each copy is verified and given its
    // aside folder before the next one is looked at, so when the Kestrix.app copy fails its check
    // only the Helper.app folder exists to be removed. Once renames have begun they are undone in
    // reverse: Kestrix.app goes back first if it was already moved aside, then the new Helper.app
    // returns to staging and the old one to its place. Old bundles are back before any "rm" runs.
    const struct {
        const char* name;
        Argv failing;
        std::vector<Argv> tail;  // the calls after the failing one
    } cases[] = {
        {"no staging folder", kMakeStaging, {kDetach, kRemoveMount, kRemove}},
        {"copy", {"cp"}, {kRemoveStaging, kDetach, kRemoveMount, kRemove}},
        {"copy does not verify",
         verify(kStaging + "/Kestrix.app"),
         {kRemoveStaging, {"rm", "-rf", helperAside}, kDetach, kRemoveMount, kRemove}},
        {"no aside name",
         {"(mkdir)", kestrixAside},
         {kRemoveStaging, {"rm", "-rf", helperAside}, kDetach, kRemoveMount, kRemove}},
        {"old one not moved aside",
         rename("/Applications/Kestrix.app", kestrixAside),
         {rename("/Applications/Helper.app", kStaging + "/Helper.app"),
          rename(helperAside, "/Applications/Helper.app"),
          kRemoveStaging,
          {"rm", "-rf", helperAside},
          {"rm", "-rf", kestrixAside},
          kDetach,
          kRemoveMount,
          kRemove}},
        {"copy not renamed into place",
         rename(kStaging + "/Kestrix.app", "/Applications/Kestrix.app"),
         {rename(kestrixAside, "/Applications/Kestrix.app"),
          rename("/Applications/Helper.app", kStaging + "/Helper.app"),
          rename(helperAside, "/Applications/Helper.app"),
          kRemoveStaging,
          {"rm", "-rf", helperAside},
          {"rm", "-rf", kestrixAside},
          kDetach,
          kRemoveMount,
          kRemove}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runner = scriptedTools();
        runner->answer(c.failing, {1, ""});
        // Both bundles are installed beforehand, so a failure at the second one also tests undoing
        // the first.
        const ApiResult result =
            install({"Helper.app", "Kestrix.app"}, {"Helper.app", "Kestrix.app"});
        EXPECT_EQ(result["code"], Installer::kFailed);
        EXPECT_EQ(result["message"], notCopied);
        EXPECT_EQ(files->at("/Applications/Kestrix.app"), "old Kestrix.app");
        EXPECT_EQ(files->at("/Applications/Helper.app"), "old Helper.app");
        const auto calls = runner->calls();
        // The first call that the failing answer matched, as a prefix.
        const auto failed = std::find_if(calls.begin(), calls.end(), [&](const Argv& call) {
            return call.size() >= c.failing.size() &&
                   std::equal(c.failing.begin(), c.failing.end(), call.begin());
        });
        // The match has to exist before `failed + 1` is formed; going past end() would be
        // undefined.
        ASSERT_NE(failed, calls.end());
        EXPECT_EQ(std::vector<Argv>(failed + 1, calls.end()), c.tail);
    }
}

// An old bundle that cannot be put back is not deleted, and the user is told
// where it is.
TEST_F(MacUpdate, AnOldBundleThatCannotBePutBackIsKeptAndNamed) {
    const std::string aside = "/Applications/.Kestrix.app.old-1";
    // The first failure starts the way back and the second one breaks it. By then the old bundle
    // lies in the aside folder and nothing lies at its usual place, so that folder holds the only
    // copy of it.
    runner->answer(rename(kStaging + "/Kestrix.app", "/Applications/Kestrix.app"), {1, ""});
    runner->answer(rename(aside, "/Applications/Kestrix.app"), {1, ""});
    const ApiResult result = install({"Kestrix.app"}, {"Kestrix.app"});
    EXPECT_EQ(result["code"], Installer::kFailed);
    EXPECT_EQ(result["message"],
              "The update could not be put in place, and the version it was to replace could not "
              "be put back: it is kept in /Applications/.Kestrix.app.old-1.");
    EXPECT_EQ(files->at(aside), "old Kestrix.app");
    // The record has to be searched because "rm" does not change the scripted tree: at() would
    // show the old bundle even if it had been deleted.
    for (const auto& call : runner->callsOf("rm")) {
        EXPECT_NE(call.back(), aside);
    }
}

TEST_F(MacUpdate, ToolFailuresThatMatterFailTheUpdateAndOthersAreIgnored) {
    struct Case {
        const char* name;
        Argv failing;
        bool succeeds;
        std::vector<Argv> calls;
    };
    // The full run for one bundle that is not yet installed, so there is no aside folder to make,
    // fill or delete. Failures that are ignored have to leave this sequence unchanged.
    const std::vector<Argv> all{kMakeMount,
                                kAttach,
                                verify(kMount + "/Kestrix.app"),
                                plist("Kestrix.app"),
                                kMakeStaging,
                                {"cp", "-R", kMount + "/Kestrix.app", kStaging},
                                verify(kStaging + "/Kestrix.app"),
                                rename(kStaging + "/Kestrix.app", "/Applications/Kestrix.app"),
                                kRemoveStaging,
                                kDetach,
                                kRemoveMount,
                                kRemove};
    // Steps before the bundle is in place decide the outcome, while clean-up after it does not.
    // The image is deleted in every case, even when the mount folder could not be made. The plain
    // "rm" answer makes both deletions fail, that of the staging folder and that of the image.
    const Case cases[] = {
        {"no mount folder", kMakeMount, false, {kMakeMount, kRemove}},
        {"attach", kAttach, false, {kMakeMount, kAttach, kRemoveMount, kRemove}},
        {"detach", kDetach, true, all},
        {"mount folder stays", kRemoveMount, true, all},
        {"rm", {"rm"}, true, all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runner = scriptedTools();
        // -1: the tool could not even be started.
        runner->answer(c.failing, {-1, ""});
        const ApiResult result = install({"Kestrix.app"});
        EXPECT_EQ(result["code"] == 200, c.succeeds) << result.dump();
        EXPECT_TRUE(result["message"].is_string());
        EXPECT_EQ(runner->calls(), c.calls);
    }
}

// The steps the installer takes on the file system, on this one: a rename
// onto the empty folder made for it is how a bundle goes aside.
TEST(MacUpdateFiles, FreshFoldersAreNewRenamesFillThemAndOnlyEmptyFoldersAreRemoved) {
    test::TempDir root;
    SystemInstallerFiles files;
    // The prefix ends inside a file name, so the new folders become siblings in the temporary root
    // instead of children of a folder with that name.
    const std::string prefix = platform::utf8Text(root.path() / "Kestrix.app.old-");
    const auto first = files.makeFreshFolder(prefix);
    const auto second = files.makeFreshFolder(prefix);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    // The canonical form is expected because a temporary directory may be reached through a
    // symbolic link, as on macOS, and the two spellings would not compare equal.
    EXPECT_EQ(first->parent_path(), std::filesystem::canonical(root.path()));
    EXPECT_TRUE(std::filesystem::is_empty(*first));
    // A missing parent is reported as a failure and not created along the way.
    EXPECT_FALSE(files.makeFreshFolder(platform::utf8Text(root.path() / "missing" / "x-")));

    const auto bundle = root.path() / "Kestrix.app";
    test::writeFile(bundle / "Contents" / "Info.plist", "old");
    // The target is the empty folder made above. The rename replaces it, so the bundle's contents
    // end up directly in it and not one level deeper.
    EXPECT_TRUE(files.rename(bundle, *first));
    EXPECT_EQ(test::readFile(*first / "Contents" / "Info.plist"), "old");
    EXPECT_FALSE(files.exists(bundle));
    // A folder that is not empty is never replaced, nor removed.
    EXPECT_FALSE(files.rename(*second, *first));
    EXPECT_FALSE(files.removeEmptyFolder(*first));
    EXPECT_TRUE(files.removeEmptyFolder(*second));
    EXPECT_FALSE(files.exists(*second));
    // The listing gives bare names, not paths. Just one is left: the bundle moved into the first
    // folder and the second was removed.
    EXPECT_EQ(files.entries(root.path()), std::vector<std::string>{first->filename().string()});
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
        // The recorded checks outlive a single installation, so they are cleared for each case;
        // otherwise the comparison with exactly one check below would fail from the second case
        // on.
        codesign::clearRecorded();
        codesign::setSigner(c.signedBy);
        codesign::setVersion(c.version);
        // Declared inside the loop so that it starts empty for each case. The launcher fills it by
        // reference, which shows both whether the program was started and which path was used.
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
        // The signature is checked exactly once, for this file and against our publisher, in
        // refused cases as well as successful ones.
        EXPECT_EQ(codesign::recordedChecks(),
                  (std::vector<codesign::RecordedCheck>{{file, ours}}));
        EXPECT_EQ(launched, c.runs ? std::vector<std::filesystem::path>{file}
                                   : std::vector<std::filesystem::path>{});
    }
    // Without a held file the update is refused like an unsigned one. The null launcher shows that
    // the refusal comes before any attempt to start a program.
    EXPECT_EQ(WindowsInstaller("Us", nullptr).install(nullptr, announced)["code"], 403);
    codesign::clearRecorded();
}

TEST(PackageManagedUpdate, OffersNoDownloadAndPointsToThePackageManager) {
    test::SettingsFixture fixture(platform::OsKind::Linux, "en_US");
    fixture.setup();
    PackageManagedInstaller installer;
    // An empty file name is how this installer says that there is nothing to download.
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
    // The launcher always returns 1, so an update that passes both checks still ends in the "did
    // not complete" message.
    const WindowsInstaller installer("Us Ltd", [](const std::filesystem::path&) { return 1; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        Settings::setLanguage(c.language);
        struct Refusal {
            std::optional<std::string> signer;
            const char* version;
            const char* message;
        };
        // Each refusal gets one step further than the one before: no signature, then our signature
        // on 0.9 instead of the announced 1.0, then both in order and a failing program. One
        // installer serves both languages, so the text has to be chosen when install() runs and
        // not when the installer is made.
        for (const Refusal& r : {Refusal{std::nullopt, "1.0.0.0", c.untrusted},
                                 Refusal{"Us Ltd", "0.9.0.0", c.notAnnounced},
                                 Refusal{"Us Ltd", "1.0.0.0", c.incomplete}}) {
            codesign::setSigner(r.signer);
            codesign::setVersion(r.version);
            // Each call works on a copy, which leaves the shared installer unchanged, while the
            // same held file serves all of them.
            EXPECT_EQ(WindowsInstaller(installer).install(held.get(), "1.0")["message"], r.message);
        }
        EXPECT_NE(PackageManagedInstaller().install(nullptr, {})["message"].get<std::string>().find(
                      c.notOffered),
                  std::string::npos);
    }
    // Clears the shared record so that the checks made here do not carry over into another test.
    codesign::clearRecorded();
}

}  // namespace
}  // namespace kestrix
