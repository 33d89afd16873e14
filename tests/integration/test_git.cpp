#include <gtest/gtest.h>

#include <filesystem>

#include "src/git/Git.h"
#include "src/settings/Settings.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/Processes.h"
#include "tests/support/TempHome.h"

namespace kestrix {
namespace {
namespace fs = std::filesystem;

// The real git, with HOME and the XDG folder in temporary folders, so only a
// throw-away global configuration is ever touched.
class GitProxy : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("HOME", home.path().string());
        env.set("XDG_CONFIG_HOME", (home.path() / ".config").string());
        env.set("GIT_CONFIG_GLOBAL", std::nullopt);
        env.set("GIT_CONFIG_NOSYSTEM", "1");
        Settings::VPN_CONFIG_DIR = home.path() / ".Kestrix";
        fs::create_directories(Settings::VPN_CONFIG_DIR);
    }
    void TearDown() override { Settings::reset(); }

    // The key's global value, or nothing when it is not set.
    std::optional<std::string> value(const std::string& key) {
        const auto result = test::runProgram({"git", "config", "--global", "--get", key});
        if (result.status != 0) {
            return std::nullopt;
        }
        return result.output.substr(0, result.output.find('\n'));
    }
    void setByUser(const std::string& key, const std::string& value) {
        ASSERT_EQ(test::runProgram({"git", "config", "--global", key, value}).status, 0);
    }

    test::TempDir home;
    test::EnvGuard env;
};

TEST_F(GitProxy, SetProxyPointsBothKeysAtTheLocalPortAndUnsetRemovesThem) {
    ASSERT_TRUE(Git::isExit());
    Git::setProxy(10802);
    EXPECT_EQ(value("http.proxy"), "http://127.0.0.1:10802");
    EXPECT_EQ(value("https.proxy"), "https://127.0.0.1:10802");
    Git::unsetProxy();
    EXPECT_EQ(value("http.proxy"), std::nullopt);
    EXPECT_EQ(value("https.proxy"), std::nullopt);
    EXPECT_FALSE(fs::exists(Git::memoryFile()));
}

TEST_F(GitProxy, UsersOwnProxySurvivesStartUpAndComesBackAfterConnectAndStop) {
    setByUser("http.proxy", "http://proxy.example:3128");

    Git::unsetProxy();  // start-up
    EXPECT_EQ(value("http.proxy"), "http://proxy.example:3128");

    // Two connects without a stop between them (a core that failed to start
    // leaves nothing to stop): the second must not take our value for the
    // user's.
    Git::setProxy(10802);
    Git::setProxy(10802);
    EXPECT_EQ(value("http.proxy"), "http://127.0.0.1:10802");
    EXPECT_EQ(value("https.proxy"), "https://127.0.0.1:10802");

    Git::unsetProxy();
    EXPECT_EQ(value("http.proxy"), "http://proxy.example:3128");
    EXPECT_EQ(value("https.proxy"), std::nullopt);

    Git::unsetProxy();  // a second stop changes nothing
    EXPECT_EQ(value("http.proxy"), "http://proxy.example:3128");
}

// The record cannot be written (a folder stands where it goes): the user's
// own value stays and the caller hears of it; with no value of the user's
// there is nothing to lose, and ours is set.
TEST_F(GitProxy, UsersProxyStaysWhenItsRecordCannotBeSaved) {
    fs::create_directories(Git::memoryFile());
    setByUser("http.proxy", "http://proxy.example:3128");
    EXPECT_THROW(Git::setProxy(10802), std::runtime_error);
    EXPECT_EQ(value("http.proxy"), "http://proxy.example:3128");
    EXPECT_EQ(value("https.proxy"), std::nullopt);

    ASSERT_EQ(test::runProgram({"git", "config", "--global", "--unset", "http.proxy"}).status, 0);
    EXPECT_NO_THROW(Git::setProxy(10802));
    EXPECT_EQ(value("http.proxy"), "http://127.0.0.1:10802");
}

TEST_F(GitProxy, ProgramThatIsNotGitGetsNoConfigurationCommand) {
    const fs::path bin = home.path() / "bin";
    fs::create_directories(bin);
    fs::copy_file(test::paths::fakeTool, bin / "git");
    const fs::path log = home.path() / "git-calls.txt";
    env.set("PATH", bin.string() + ":" + platform::getEnvironment("PATH").value_or(""));
    env.set("FAKE_TOOL_LOG", log.string());
    env.set("FAKE_TOOL_OUTPUT", "hub version 2.14.2\n");

    EXPECT_FALSE(Git::isExit());
    Git::setProxy(10802);
    Git::unsetProxy();
    EXPECT_EQ(test::readFile(log), "--version\n--version\n--version\n");
}

// Start-up unsets git's proxy outside any guard: a damaged record must
// neither escape as an exception nor keep our values in place.
TEST_F(GitProxy, DamagedRecordCountsAsNoneAndOurValuesAreStillRemoved) {
    const std::string cases[] = {
        R"({"user": {"http.proxy": 5}, "set": {"http.proxy": "http://127.0.0.1:10802"}})",
        R"({"user": {}, "set": {"https.proxy": ["https://127.0.0.1:10802"]}})",
        R"({"user": "http://proxy.example:3128", "set": 7})",
        R"([{"user": {}}])",
        "{\"user\": {\"http.proxy\": ",
        std::string(100000, '[') + std::string(100000, ']'),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 80));
        setByUser("http.proxy", "http://127.0.0.1:10802");
        setByUser("https.proxy", "https://127.0.0.1:10802");
        test::writeFile(Git::memoryFile(), text);

        EXPECT_NO_THROW(Git::unsetProxy());
        EXPECT_EQ(value("http.proxy"), std::nullopt);
        EXPECT_EQ(value("https.proxy"), std::nullopt);
        EXPECT_FALSE(fs::exists(Git::memoryFile()));

        // The next connect records afresh.
        setByUser("http.proxy", "http://proxy.example:3128");
        test::writeFile(Git::memoryFile(), text);
        Git::setProxy(10802);
        Git::unsetProxy();
        EXPECT_EQ(value("http.proxy"), "http://proxy.example:3128");
        ASSERT_EQ(test::runProgram({"git", "config", "--global", "--unset", "http.proxy"}).status,
                  0);
    }
}

}  // namespace
}  // namespace kestrix
