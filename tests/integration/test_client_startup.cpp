#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/Processes.h"
#include "tests/support/TempHome.h"

namespace kestrix {
namespace {
namespace fs = std::filesystem;

const std::string kClient = KESTRIX_BINARY_DIR "/kestrix-client";

TEST(ClientStartup, MissingOrMalformedDeploymentSettingEndsBeforeAnyWindowWithStatus2) {
    struct Case {
        std::optional<std::string> deployFile;
        std::map<std::string, std::string> env;
        std::string named;
    };
    const std::string good = test::readFile(fs::path(KESTRIX_SOURCE_DIR) / "deploy.json");
    const Case cases[] = {
        {std::nullopt, {}, "\"base_api\""},
        {good, {{"KESTRIX_CORE_KEY", "too-short"}}, "\"core_key\""},
    };
    for (const auto& c : cases) {
        test::TempDir home, resources;
        if (c.deployFile) {
            test::writeFile(resources.path() / "deploy.json", *c.deployFile);
        }
        auto env = c.env;
        env["HOME"] = home.path().string();
        env["KESTRIX_RESOURCE_BASE"] = resources.path().string();
        env["DISPLAY"] = "";  // no window system: the client must stop before needing one
        const auto result = test::runProgram({kClient}, env);
        EXPECT_EQ(result.status, 2) << result.output;
        EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
        EXPECT_NE(result.output.find(c.named), std::string::npos) << result.output;
        EXPECT_FALSE(fs::exists(home.path() / ".Kestrix"));
    }
}

TEST(ClientStartup, HiddenFolderThatIsALinkEndsBeforeAnyWindowWithStatus3) {
    test::TempDir home, elsewhere;
    fs::create_directory_symlink(elsewhere.path(), home.path() / ".Kestrix");
    const auto result = test::runProgram(
        {kClient}, {{"HOME", home.path().string()},
                    {"KESTRIX_RESOURCE_BASE", KESTRIX_SOURCE_DIR},
                    {"DISPLAY", ""}});
    EXPECT_EQ(result.status, 3) << result.output;
    EXPECT_NE(result.output.find("is a symbolic link"), std::string::npos) << result.output;
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

}  // namespace
}  // namespace kestrix
