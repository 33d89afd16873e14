#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "src/settings/Settings.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/Processes.h"
#include "tests/support/TempHome.h"

namespace kestrix {
namespace {
namespace fs = std::filesystem;

const std::string kClient = std::string(test::paths::binaryDir) + "/kestrix-client";

TEST(ClientStartup, MissingOrMalformedDeploymentSettingEndsBeforeAnyWindowWithStatus2) {
    struct Case {
        std::optional<std::string> deployFile;
        std::map<std::string, std::string> env;
        std::string named;
    };
    // The project's own deploy.json serves as the valid file, so in the second case only the
    // environment's core key can be at fault.
    const std::string good = test::readFile(fs::path(test::paths::sourceDir) / "deploy.json");
    const Case cases[] = {
        {std::nullopt, {}, "\"base_api\""},
        {good, {{"KESTRIX_CORE_KEY", "too-short"}}, "\"core_key\""},
    };
    for (const auto& c : cases) {
        test::TempDir home, resources;
        // With no value the resource folder stays empty, which is how the first case makes
        // "base_api" missing.
        if (c.deployFile) {
            test::writeFile(resources.path() / "deploy.json", *c.deployFile);
        }
        auto env = c.env;
        env["HOME"] = home.path().string();
        env["KESTRIX_RESOURCE_BASE"] = resources.path().string();
        env["DISPLAY"] = "";  // no window system: the client must stop before needing one
        const auto result = test::runProgram({kClient}, env);
        EXPECT_EQ(result.status, 2) << result.output;
        // One newline in the whole output means one line of error, with no further messages around
        // it.
        EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
        EXPECT_NE(result.output.find(c.named), std::string::npos) << result.output;
        // The settings must be checked before the client creates its folder, so a failed start
        // leaves the home untouched.
        EXPECT_FALSE(fs::exists(home.path() / ".Kestrix"));
    }
}

TEST(ClientStartup, HiddenFolderThatIsALinkEndsBeforeAnyWindowWithStatus3) {
    test::TempDir home, elsewhere;
    // The link's target is a real, empty directory, so a check that followed the link would see an
    // ordinary folder.
    fs::create_directory_symlink(elsewhere.path(), home.path() / ".Kestrix");
    // The source folder holds a deploy.json, which lets the run get past the settings and reach
    // the folder check.
    const auto result =
        test::runProgram({kClient}, {{"HOME", home.path().string()},
                                     {"KESTRIX_RESOURCE_BASE", test::paths::sourceDir},
                                     {"DISPLAY", ""}});
    EXPECT_EQ(result.status, 3) << result.output;
    EXPECT_NE(result.output.find("is a symbolic link"), std::string::npos) << result.output;
    // Nothing may have been written through the link before the client stopped.
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// --version and --help answer before the client reads a setting or needs a
// display; anything else is refused with the usage on standard error.
TEST(ClientCommandLine, VersionAndHelpAnswerWithoutDisplayOthersExitWithStatus2) {
    const std::string usage = "Usage: kestrix-client [--help | --version]\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string standardOutput;  // the start of it; all of it when empty
        std::string standardError;   // a part of it
    } cases[] = {
        {{"--version"}, 0, "Kestrix " + Settings::CRV + "\n", ""},
        {{"--help"}, 0, usage, ""},
        {{"-h"}, 0, usage, ""},
        {{"--verbose"}, 2, "", "unknown option --verbose\n" + usage},
        {{"connect"}, 2, "", "unknown option connect\n" + usage},
        {{"--version", "--help"}, 2, "", "unexpected argument --help\n" + usage},
        // What the Finder may add on macOS is nothing to this client here.
        {{"-psn_0_12345"}, 2, "", "unknown option -psn_0_12345\n" + usage},
        // The guardian's private option, without the link that only a
        // running client hands over, is as unknown as any other.
        {{"--kestrix-guardian", "3", "/tmp"}, 2, "", "unknown option --kestrix-guardian\n" + usage},
        {{"--kestrix-guardian"}, 2, "", "unknown option --kestrix-guardian\n" + usage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args.back() : ""));
        test::TempDir home, emptyBase;
        const std::map<std::string, std::string> env = {
            {"HOME", home.path().string()},
            {"KESTRIX_RESOURCE_BASE", emptyBase.path().string()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}};
        // Once with both streams, once with standard output alone.
        std::vector<std::string> both{kClient},
            outputOnly{"sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null", kClient};
        both.insert(both.end(), c.args.begin(), c.args.end());
        outputOnly.insert(outputOnly.end(), c.args.begin(), c.args.end());
        const auto all = test::runProgram(both, env, std::chrono::seconds(20));
        const auto out = test::runProgram(outputOnly, env, std::chrono::seconds(20));
        EXPECT_EQ(all.status, c.status) << all.output;
        EXPECT_EQ(out.status, c.status);
        if (c.status == 0) {
            EXPECT_EQ(out.output.rfind(c.standardOutput, 0), 0u) << out.output;
            EXPECT_EQ(all.output, out.output) << "nothing goes to standard error";
        } else {
            EXPECT_EQ(out.output, "") << "only standard error speaks";
            EXPECT_NE(all.output.find(c.standardError), std::string::npos) << all.output;
        }
        EXPECT_FALSE(fs::exists(home.path() / ".Kestrix"));
    }
}

// The log that --help names, under the home folder, is the file a start writes.
TEST(ClientCommandLine, HelpNamesTheLogFileThatAStartWrites) {
    const auto help = test::runProgram({kClient, "--help"}, {{"DISPLAY", ""}});
    ASSERT_EQ(help.status, 0) << help.output;
    std::smatch named;
    ASSERT_TRUE(std::regex_search(help.output, named, std::regex(R"(~/(\S+\.log)\n)")))
        << help.output;

    // Where nothing answers, so that the start's first request fails at once;
    // without a display the start ends after its set-up.
    test::TempDir home;
    const auto started =
        test::runProgram({kClient}, {{"HOME", home.path().string()},
                                     {"KESTRIX_RESOURCE_BASE", test::paths::sourceDir},
                                     {"KESTRIX_BASE_API", "https://127.0.0.1:9/v2"},
                                     {"KESTRIX_HTML_API", "https://127.0.0.1:9/"},
                                     {"DISPLAY", ""},
                                     {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(started.status, 1) << started.output;
    EXPECT_NE(started.output.find("the window system cannot be opened"), std::string::npos)
        << started.output;
    EXPECT_TRUE(fs::is_regular_file(home.path() / named[1].str())) << named[1];
}

}  // namespace
}  // namespace kestrix
