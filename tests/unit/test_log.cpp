#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "src/api/ApiResult.h"
#include "src/log/Log.h"
#include "src/log/LogHandler.h"
#include "src/log/RotatingFileSink.h"
#include "src/platform/Platform.h"
#include "tests/support/Processes.h"
#include "tests/support/TempHome.h"

namespace kestrix {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ManualClock;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Log lines end as the platform's text files do.
const std::string kEol = platform::currentOs() == platform::OsKind::Windows ? "\r\n" : "\n";

std::string dateOf(Clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

std::set<std::string> filesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

class LogFile : public ::testing::Test {
protected:
    fs::path logs() const { return dir.path() / "logs"; }
    fs::path current() const { return logs() / "Kestrix.log"; }

    // A logger over the manual clock, installed as the process-wide one.
    void start() {
        handler = std::make_unique<LogHandler>("Kestrix", dir.path().string(), "D", 7,
                                               LogHandler::kDefaultFormat, clock);
        handler->install();
    }
    void TearDown() override { LogHandler("", "").install(); }

    TempDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<LogHandler> handler;
};

TEST_F(LogFile, LineNamesTimeSourceLineAndLevelAndDebugStaysOffTheFile) {
    start();
    LOG_DEBUG("trace only");
    const int line = __LINE__ + 1;
    LOG_INFO("Server.work cmd=a b c kestrix pid=42");
    LOG_ERROR("中文 failure");

    const std::string text = readFile(current());
    EXPECT_EQ(text.find("trace only"), std::string::npos);
    const std::regex layout(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - tests/unit/test_log\.cpp\[line:)" +
        std::to_string(line) + R"(\] - INFO: Server\.work cmd=a b c kestrix pid=42)" + kEol +
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - tests/unit/test_log\.cpp\[line:\d+\] - ERROR: 中文 failure)" +
        kEol);
    EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

TEST_F(LogFile, EmptyPathGivesNoLoggerAndCreatesNothing) {
    // An empty path taken as a relative one would put "logs" in the working
    // directory, so the test runs in an empty one.
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    {
        const LogHandler none("Kestrix", "");
        EXPECT_EQ(none.get_logger(), nullptr);
        none.install();
        LOG_ERROR("dropped");  // no logger: the record goes nowhere, and nothing breaks
    }
    fs::current_path(previous);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(LogFile, StaleFileIsRenamedToTheDateOfItsLastWriteByTheFirstRecord) {
    const auto threeDaysAgo = clock->now() - 72h;
    writeFile(current(), "old line\n");
    fs::last_write_time(current(), std::chrono::file_clock::from_sys(threeDaysAgo));
    start();
    LOG_DEBUG("no rotation for debug");
    EXPECT_EQ(filesIn(logs()), std::set<std::string>{"Kestrix.log"});

    LOG_INFO("fresh");
    const fs::path rotated = logs() / ("Kestrix.log." + dateOf(threeDaysAgo));
    EXPECT_EQ(readFile(rotated), "old line\n");
    const std::string now = readFile(current());
    EXPECT_NE(now.find("INFO: fresh"), std::string::npos);
    EXPECT_EQ(now.find("old line"), std::string::npos);
}

TEST_F(LogFile, RotationKeepsSevenNewestAndReplacesAnExistingTarget) {
    const auto start_at = clock->now();
    fs::create_directories(logs());
    // Nine older copies, one of which carries the name the rotation will use.
    std::vector<std::string> names;
    for (int day = 1; day <= 9; ++day) {
        names.push_back("Kestrix.log." + dateOf(start_at - day * 24h));
        writeFile(logs() / names.back(), "copy " + std::to_string(day));
    }
    writeFile(logs() / "unrelated.txt", "kept");
    writeFile(current(), "current\n");
    fs::last_write_time(current(), std::chrono::file_clock::from_sys(start_at - 25h));
    start();

    LOG_INFO("rotate now");
    const std::string target = "Kestrix.log." + dateOf(start_at - 25h);
    EXPECT_EQ(readFile(logs() / target), "current\n");

    std::set<std::string> expected{"Kestrix.log", "unrelated.txt"};
    for (int day = 1; day <= 7; ++day) {
        expected.insert("Kestrix.log." + dateOf(start_at - day * 24h));
    }
    EXPECT_EQ(filesIn(logs()), expected);
}

TEST_F(LogFile, PruningCountsRotatedCopiesWhateverFollowsTheDate) {
    const auto start_at = clock->now();
    fs::create_directories(logs());
    // Nine older copies, two of them renamed by something else after their
    // date; names that only look similar are not copies.
    const std::map<int, std::string> suffixes{{3, ".gz"}, {5, ".1"}};
    std::set<std::string> expected{"Kestrix.log", "Kestrix.log.notadate", "Kestrix.log.2024-1-1",
                                   "Kestrix.logs.2024-01-01"};
    for (const auto& name : expected) {
        writeFile(logs() / name, "kept");
    }
    for (int day = 1; day <= 9; ++day) {
        const auto it = suffixes.find(day);
        const std::string name = "Kestrix.log." + dateOf(start_at - day * 24h) +
                                 (it == suffixes.end() ? "" : it->second);
        writeFile(logs() / name, "copy");
        if (day <= 7) {
            expected.insert(name);
        }
    }
    fs::last_write_time(current(), std::chrono::file_clock::from_sys(start_at - 25h));
    start();

    LOG_INFO("rotate now");
    // The rotation's own target is the first day's plain name, already there.
    EXPECT_EQ(filesIn(logs()), expected);
}

TEST_F(LogFile, FiftyHoursOfHourlyRecordsRotateTwiceFromStartUp) {
    const auto started = clock->now();
    start();
    std::vector<int> rotatedAtHour;
    for (int hour = 0; hour <= 50; ++hour) {
        const auto before = filesIn(logs()).size();
        LOG_INFO("hour " + std::to_string(hour));
        if (filesIn(logs()).size() != before) {
            rotatedAtHour.push_back(hour);
        }
        clock->advance(1h);
    }
    EXPECT_EQ(rotatedAtHour, (std::vector<int>{24, 48}));
    EXPECT_TRUE(fs::exists(logs() / ("Kestrix.log." + dateOf(started))));
    EXPECT_TRUE(fs::exists(logs() / ("Kestrix.log." + dateOf(started + 24h))));
    EXPECT_NE(readFile(current()).find("INFO: hour 48" + kEol), std::string::npos);
}

// A flood of lines (a core that logs each refused connection) fills a file
// up to its limit and no further: one closing line says so, what follows is
// left out until the next rotation, whose file begins with the count; a
// restart on a full file adds nothing. Every file stays within the limit.
TEST_F(LogFile, FloodFillsAFileUpToItsLimitAndTheNextDayStartsAfresh) {
    constexpr std::uintmax_t kLimit = 4096;
    const auto startCapped = [&] {
        handler = std::make_unique<LogHandler>("Kestrix", dir.path().string(), "D", 7,
                                               LogHandler::kDefaultFormat, clock, kLimit);
        handler->install();
    };
    const auto started = clock->now();
    startCapped();
    const std::string flood = "core: cannot accept: Too many open files";
    for (int n = 0; n < 1000; ++n) {
        LOG_INFO(flood + " #" + std::to_string(n));
    }
    const std::string full = readFile(current());
    EXPECT_LE(full.size(), kLimit);
    EXPECT_GT(full.size(), kLimit - 2 * RotatingFileSink::kClosingRoom);
    EXPECT_NE(full.find(flood + " #0" + kEol), std::string::npos);
    EXPECT_EQ(full.find(flood + " #999"), std::string::npos);
    EXPECT_NE(full.find(" - WARNING: the log file has reached its limit of 4096 bytes"),
              std::string::npos);

    startCapped();
    LOG_ERROR("after a restart");
    EXPECT_EQ(readFile(current()), full);

    clock->advance(25h);
    LOG_INFO("the next day");
    const std::string rotated = readFile(logs() / ("Kestrix.log." + dateOf(started)));
    EXPECT_EQ(rotated, full);
    const std::string fresh = readFile(current());
    // The line after the restart is this run's only one left out.
    EXPECT_NE(fresh.find(" - WARNING: lines of this run left out of Kestrix.log." +
                         dateOf(started) + " beyond its limit: 1" + kEol),
              std::string::npos)
        << fresh;
    EXPECT_NE(fresh.find("INFO: the next day"), std::string::npos);
    for (const auto& entry : fs::directory_iterator(logs())) {
        EXPECT_LE(fs::file_size(entry.path()), kLimit) << entry.path();
    }
}

// Only members known to be harmless show their values; the device id (every
// relay's password for this device), the account's uid and every member
// the log knows nothing of are masked, at any depth.
TEST(LogMask, BodiesAndAnswersShowOnlyHarmlessValues) {
    using Json = nlohmann::ordered_json;
    struct Case {
        const char* name;
        Json body;
        std::string logged;
    };
    const Case cases[] = {
        {"e-mail sign-in",
         {{"email", "a@b.test"},
          {"password", "pw"},
          {"key", "K"},
          {"uuid", "02:42:ac:11:00:02"},
          {"platform_id", 2},
          {"package_id", "com.kestrix"}},
         R"({"email":"a@b.test","password":"******","key":"******","uuid":"******",)"
         R"("platform_id":2,"package_id":"com.kestrix"})"},
        {"node registration",
         {{"uid", 17}, {"uuid", "02:42:ac:11:00:02"}, {"ip", "10.0.0.1"}},
         R"({"uid":"******","uuid":"******","ip":"10.0.0.1"})"},
        {"QR poll: the code signs in",
         {{"code", "c0de"}, {"uuid", "u"}},
         R"({"code":"c0de","uuid":"******"})"},
        {"sign-in answer",
         {{"code", 200},
          {"message", "ok"},
          {"data",
           {{"uid", 17}, {"email", "a@b.test"}, {"member_type", 2}, {"token", {{"t", "x"}}}}}},
         R"({"code":200,"message":"ok","data":{"uid":"******","email":"a@b.test",)"
         R"("member_type":2,"token":"******"}})"},
        {"node list with a password and a field the log does not know",
         {{"code", 200},
          {"data", Json::array({{{"id", 1},
                                 {"name", "Tokyo"},
                                 {"port", 443},
                                 {"password", "p1"},
                                 {"trojan", {{"uuid", "u"}}}},
                                {{"id", 2}, {"secret", Json::array({"s"})}}})}},
         R"({"code":200,"data":[{"id":1,"name":"Tokyo","port":443,"password":"******",)"
         R"("trojan":"******"},{"id":2,"secret":"******"}]})"},
        {"configuration text as data",
         {{"code", 200}, {"data", "{\"uuid\":\"u\"}"}},
         R"({"code":200,"data":"******"})"},
        {"a bare value", "02:42:ac:11:00:02", R"("******")"},
        {"a list of records", Json::array({{{"uuid", "u"}, {"id", 3}}}),
         R"([{"uuid":"******","id":3}])"},
        {"nothing", Json::object(), "{}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(maskedForLog(c.body), c.logged) << c.name;
    }
}

// The core and the helper programs outlive many log lines: none of them may
// hold the log file, and no other user may read it.
TEST_F(LogFile, FileIsTheUsersOnlyAndNoChildProgramInheritsIt) {
    if (platform::currentOs() == platform::OsKind::Windows) {
        GTEST_SKIP() << "Unix file modes and /proc";
    }
    start();
    LOG_INFO("open");
    EXPECT_EQ(fs::status(current()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Close-on-exec from the open itself (O_CLOEXEC, 02000000 in the flags
    // that fdinfo shows in octal): a child started by another thread at any
    // moment finds nothing.
    int logDescriptors = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) != current()) {
            continue;
        }
        ++logDescriptors;
        const std::string info =
            test::readFile(fs::path("/proc/self/fdinfo") / entry.path().filename());
        std::smatch flags;
        ASSERT_TRUE(std::regex_search(info, flags, std::regex("flags:\\s*([0-7]+)"))) << info;
        EXPECT_NE(std::stoul(flags[1].str(), nullptr, 8) & 02000000UL, 0U) << info;
    }
    EXPECT_GT(logDescriptors, 0);
}

// Whoever can put a link or a folder of their own where the hidden folder or
// its "logs" belongs would read or redirect the log: such a folder is
// refused, by name, and nothing is written through it.
TEST(LogFolders, LinkOrFolderOfAnotherUserIsRefused) {
    if (platform::currentOs() == platform::OsKind::Windows) {
        GTEST_SKIP() << "no links or owners to check on Windows";
    }
    struct Case {
        const char* name;
        std::string refused;  // under the temporary folder
        bool link;            // otherwise a folder of another user
    };
    const Case cases[] = {
        {"hidden folder is a link", ".Kestrix", true},
        {"logs is a link", ".Kestrix/logs", true},
        {"hidden folder of another user", ".Kestrix", false},
        {"logs of another user", ".Kestrix/logs", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path hidden = dir.path() / ".Kestrix";
        const fs::path refused = dir.path() / c.refused;
        const fs::path elsewhere = dir.path() / "elsewhere";
        fs::create_directories(elsewhere);
        fs::create_directories(refused.parent_path());
        if (c.link) {
            fs::create_directory_symlink(elsewhere, refused);
        } else {
            fs::create_directory(refused);
            if (test::runProgram({"chown", "65534", refused.string()}).status != 0) {
                continue;  // only root can give a folder away
            }
        }
        try {
            LogHandler handler("Kestrix", hidden.string());
            ADD_FAILURE() << "the folder was used";
        } catch (const platform::UnsafeFolderError& e) {
            EXPECT_NE(std::string(e.what()).find(refused.string()), std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

}  // namespace
}  // namespace kestrix
