// The Windows facilities as Windows code: run under Wine by a user whose
// profile folder (and so every temporary folder) has Chinese characters.

#include <windows.h>

#include <gtest/gtest.h>
#include <wx/defs.h>
#include <wx/snglinst.h>
#include <wx/string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/CoreConfig.h"
#include "src/config/Config.h"
#include "src/crypt/Aescrypt.h"
#include "src/detection/Detection.h"
#include "src/log/Log.h"
#include "src/platform/CodeSign.h"
#include "src/platform/CommandRunner.h"
#include "src/platform/PingFacility.h"
#include "src/platform/Platform.h"
#include "src/platform/Process.h"
#include "src/platform/WinText.h"
#include "src/settings/Settings.h"
#include "src/winProxy/WinProxy.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/TempHome.h"
#include "tests/unit/test_config_support.h"

namespace kestrix {
namespace {

using namespace std::chrono_literals;
using platform::OsKind;

TEST(WindowsProfile, TemporaryFoldersOfThisUserHaveChineseCharacters) {
    // Every test below relies on it to cover such folders.
    test::TempDir dir;
    EXPECT_NE(platform::utf8Text(dir.path()).find("张伟"), std::string::npos)
        << platform::utf8Text(dir.path());
}

std::wstring environment(const wchar_t* name) {
    wchar_t text[32768];
    const DWORD length = GetEnvironmentVariableW(name, text, 32768);
    return std::wstring(text, length < 32768 ? length : 0);
}

TEST(WindowsCommandRunner, ArgumentsArriveIntactInTheChild) {
    const std::vector<std::string> args = {
        "with blank",
        R"(say "hi")",
        R"(trailing\)",
        R"(C:\dir with blank\)",
        R"(x\"y)",
        "张伟 文件夹",
        "",
        "tab\there",
        R"(\\server\share\)",
    };
    std::vector<std::string> argv = {test::paths::argEcho};
    argv.insert(argv.end(), args.begin(), args.end());
    const CommandResult result = SystemCommandRunner().run(argv);
    ASSERT_EQ(result.exitCode, 0);
    std::vector<std::string> got;
    std::string line;
    for (const char c : result.output) {
        if (c == '\n') {
            got.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    EXPECT_EQ(got, args);
}

// A program is looked up as Windows looks it up: in the absolute folders of
// PATH in turn, with PATHEXT's extensions in their order. A file without an
// extension never counts, and a relative PATH entry is not searched.
TEST(WindowsCommandRunner, ProgramsAreFoundByPathextInAbsolutePathFoldersOnly) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    for (const char* folder : {"relative", "bare", "real"}) {
        fs::create_directories(dir.path() / folder);
    }
    // Only the real one can run: the others are not programs.
    std::ofstream(dir.path() / "relative" / "arg-echo.exe") << "not a program";
    std::ofstream(dir.path() / "bare" / "arg-echo") << "not a program";
    fs::copy_file(test::paths::argEcho, dir.path() / "real" / "arg-echo.com");
    const std::wstring path = environment(L"PATH");
    const std::wstring pathext = environment(L"PATHEXT");
    const fs::path current = fs::current_path();
    fs::current_path(dir.path());
    SetEnvironmentVariableW(L"PATH", (L"relative;" + (dir.path() / "bare").wstring() + L";" +
                                      (dir.path() / "real").wstring())
                                         .c_str());
    SetEnvironmentVariableW(L"PATHEXT", L".BAT;.COM;.EXE");
    const CommandResult result = SystemCommandRunner().run({"arg-echo", "found"});
    SetEnvironmentVariableW(L"PATH", path.c_str());
    SetEnvironmentVariableW(L"PATHEXT", pathext.empty() ? nullptr : pathext.c_str());
    fs::current_path(current);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "found\n");
}

// Starts `argv` with its standard output on a pipe; the first line it writes.
struct Watched {
    PROCESS_INFORMATION process{};
    std::string firstLine;
};

Watched startAndReadFirstLine(const std::vector<std::string>& argv) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd, &inheritable, 0));
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    std::wstring commandLine = win::widen(win::commandLine(argv));
    Watched watched;
    EXPECT_TRUE(CreateProcessW(win::widen(argv[0]).c_str(), commandLine.data(), nullptr, nullptr,
                               TRUE, 0, nullptr, nullptr, &startup, &watched.process));
    CloseHandle(writeEnd);
    char c = 0;
    DWORD got = 0;
    while (ReadFile(readEnd, &c, 1, &got, nullptr) && got == 1 && c != '\n') {
        watched.firstLine += c;
    }
    CloseHandle(readEnd);
    return watched;
}

TEST(WindowsProcess, KillingTheClientEndsItsChildThroughTheJob) {
    Watched parent = startAndReadFirstLine({test::paths::jobParent, test::paths::argEcho});
    std::smatch match;
    ASSERT_TRUE(std::regex_search(parent.firstLine, match, std::regex("child pid=(\\d+)")))
        << parent.firstLine;
    const auto childPid = static_cast<DWORD>(std::stoul(match[1]));
    HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, childPid);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(WaitForSingleObject(child, 300), static_cast<DWORD>(WAIT_TIMEOUT));

    TerminateProcess(parent.process.hProcess, 1);
    EXPECT_EQ(WaitForSingleObject(child, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(child);
    CloseHandle(parent.process.hThread);
    CloseHandle(parent.process.hProcess);
}

class CoreStart : public ::testing::Test {
protected:
    void SetUp() override {
        handler_ = std::make_unique<LogHandler>("Kestrix", platform::utf8Text(logDir_.path()));
        handler_->install();
    }
    void TearDown() override { LogHandler("", "").install(); }
    std::string logText() { return test::readFile(logDir_.path() / "logs" / "Kestrix.log"); }

    test::TempDir logDir_;
    std::unique_ptr<LogHandler> handler_;
};

// The client names the core and its configuration by their wide paths, so a
// profile folder with Chinese characters reaches the core intact; what the
// core says before it ends reaches the client's log.
TEST_F(CoreStart, TheCoreGetsTheChinesePathAndItsErrorLineReachesTheLog) {
    test::SettingsFixture settings(OsKind::Windows);
    settings.setup();
    // The core finds its deployment settings above its own folder.
    test::writeFile(settings.resources() / "deploy.json",
                    test::readFile(std::string(test::paths::sourceDir) + "/deploy.json"));
    std::filesystem::create_directories(Settings::VPN_TROJAN_PATH.parent_path());
    std::filesystem::copy_file(test::paths::coreBin, Settings::VPN_TROJAN_PATH);
    ASSERT_FALSE(std::filesystem::exists(Settings::VPN_CONFIG_PATH));

    std::atomic<bool> told{false};
    auto core = Process::start(Settings::VPN_TROJAN_CMD, [&told](const Process&) { told = true; });
    const std::string expected =
        "cannot read the configuration file " + platform::utf8Text(Settings::VPN_CONFIG_PATH);
    EXPECT_EQ(core->waitReady(20s), Process::Readiness::Ended);
    EXPECT_EQ(core->lastLine().rfind("kestrix: " + expected, 0), 0u) << core->lastLine();
    EXPECT_EQ(core->endDescription(), "exit code 1");
    // The end is told on the watcher's thread, after waiters have been woken.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!told && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(told);
    EXPECT_NE(logText().find("core: kestrix: " + expected), std::string::npos) << logText();
    core->killAndWait();
}

// "ready" counts on standard output only, and every other line there goes
// to the line handler in order; a child killed before it is ready ends, and
// its end is told.
TEST_F(CoreStart, ReadyIsTheLineOnStandardOutputAndAKillIsAnEnd) {
    std::mutex mutex;
    std::vector<std::string> lines;
    auto ready =
        Process::start({test::paths::argEcho, "relay up", "ready", "relay down unreachable"}, {},
                       [&](const std::string& line) {
                           std::lock_guard lock(mutex);
                           lines.push_back(line);
                       });
    EXPECT_EQ(ready->waitReady(20s), Process::Readiness::Ready);
    ready->killAndWait();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(lines, (std::vector<std::string>{"relay up", "relay down unreachable"}));
    }
    auto waiting = Process::start({test::paths::argEcho, "--wait"});
    EXPECT_EQ(waiting->waitReady(300ms), Process::Readiness::TimedOut);
    waiting->killAndWait();
    EXPECT_TRUE(waiting->ended());
    EXPECT_EQ(waiting->waitReady(0ms), Process::Readiness::Ended);
}

// A child that writes without ever ending its line is logged in pieces of
// bounded length, and nothing it wrote is lost.
TEST_F(CoreStart, OutputWithoutLineEndsReachesTheLogInBoundedLines) {
    constexpr std::size_t kWritten = 100000;
    auto child = Process::start({test::paths::argEcho, "--flood", std::to_string(kWritten)});
    auto xs = [this] {
        const std::string text = logText();
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), 'x'));
    };
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (xs() < kWritten && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(xs(), kWritten);
    const std::string text = logText();
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = text.find("core: ", at)) != std::string::npos; ++at) {
        const std::size_t run = text.find_first_not_of('x', at + 6) - (at + 6);
        EXPECT_LE(run, 4096u);
        ++lines;
    }
    EXPECT_GE(lines, kWritten / 4096);
    child->killAndWait();
}

// The sweep ends a stray that runs our core's file, checked by its image
// path, user and session; a program of the same name elsewhere stays.
TEST(CoreSweep, OnlyTheCoresOwnFileIsEnded) {
    test::TempDir dir;
    const std::filesystem::path ours = dir.path() / "win" / "kestrix.exe";
    const std::filesystem::path elsewhere = dir.path() / "other" / "kestrix.exe";
    for (const auto& copy : {ours, elsewhere}) {
        std::filesystem::create_directories(copy.parent_path());
        std::filesystem::copy_file(test::paths::argEcho, copy);
    }
    // Both are swept only once each has said it runs: Wine may not end a
    // process that is still starting.
    std::atomic<int> running{0};
    const auto said = [&running](const std::string& line) {
        if (line.rfind("pid=", 0) == 0) {
            ++running;
        }
    };
    auto stray = Process::start({platform::utf8Text(ours), "--wait"}, {}, said);
    auto namesake = Process::start({platform::utf8Text(elsewhere), "--wait"}, {}, said);
    const auto started = std::chrono::steady_clock::now() + 20s;
    while (running < 2 && std::chrono::steady_clock::now() < started) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(running, 2) << "the two copies did not start";
    EXPECT_EQ(Detection::getAppPids(ours), std::vector<ProcessId>{stray->pid()});
    Detection::kill(Detection::getAppPids(ours), ours);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!stray->ended() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(stray->ended());
    EXPECT_FALSE(namesake->ended());
    namesake->killAndWait();
}

TEST(WindowsCoreConfig, TheWindowsFormWrittenInAChineseFolderReadsBackInTheCore) {
    test::CatalogueFixture fixture(OsKind::Windows);
    ASSERT_NE(platform::utf8Text(Settings::VPN_CONFIG_PATH).find("张伟"), std::string::npos);
    ASSERT_TRUE(Config::changeNode(
        std::make_shared<const NodeRecord>(test::makeNode(12, "Japan", "127.0.1.12", "443"))));

    const std::string raw = test::readFile(Settings::VPN_CONFIG_PATH);
    EXPECT_NE(raw.find("\r\n"), std::string::npos);
    EXPECT_EQ(raw.find('{'), std::string::npos) << "the whole file is cipher text";

    const auto config =
        core::CoreConfig::load(Settings::VPN_CONFIG_PATH, Aescrypt(test::kTestCoreKey));
    EXPECT_EQ(config.form, core::CoreConfig::Form::Cipher);
    EXPECT_EQ(config.remoteAddr, "relay-12.kestrix.localhost");
    EXPECT_EQ(config.remotePort, 443);
    EXPECT_EQ(config.password, test::kDeviceId);
    EXPECT_EQ(config.router.geoip, Settings::GEOIP_PATH);
    EXPECT_EQ(config.router.geosite, Settings::GEO_SITE_PATH);
}

TEST(WindowsPinger, LoopbackAnswersAndASilentAddressCostsTheBudgetOnly) {
    const auto started = std::chrono::steady_clock::now();
    const auto replies =
        platform::pingWith(platform::PingMethod::IcmpWindows,
                           {{"127.0.0.1", {}}, {KESTRIX_SILENT_ADDRESS, {}}}, 2000ms, 3);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(replies.has_value());
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ(replies->front().address, "127.0.0.1");
    EXPECT_LT(replies->front().time, 1s);
    // The budget is 2 s for every address together, however many rounds.
    EXPECT_LT(took, 3500ms);
}

std::optional<std::wstring> internetSetting(const wchar_t* name, DWORD* number = nullptr) {
    wchar_t text[512];
    DWORD size = sizeof text;
    DWORD type = 0;
    if (RegGetValueW(HKEY_CURRENT_USER,
                     L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", name,
                     RRF_RT_REG_SZ | RRF_RT_REG_DWORD, &type, text, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    if (type == REG_DWORD) {
        *number = *reinterpret_cast<DWORD*>(text);
        return L"";
    }
    return std::wstring(text);
}

void setInternetSetting(const wchar_t* name, const std::wstring& text) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER,
                              L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                              name, REG_SZ, text.c_str(),
                              static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
}

void setInternetSetting(const wchar_t* name, DWORD number) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER,
                              L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                              name, REG_DWORD, &number, sizeof number),
              ERROR_SUCCESS);
}

// The user's own LAN settings in the registry, as WinINet keeps them: a
// company proxy and an auto-config URL. After a connect and an Exit, and
// after a connect, a kill and the next start's close, they are back. Wine 8
// takes the bypass list but stores no ProxyOverride, so the list itself is
// checked on the recorded calls only (the unit tests of WinProxy).
TEST(WindowsProxy, UsersLanSettingsAreBackAfterExitAndAfterAKill_BypassOnRecordedCallsOnlyUnderWine) {
    test::TempDir dir;
    const std::filesystem::path memory = dir.path() / "system-proxy.json";
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "exit");
        setInternetSetting(L"ProxyEnable", 1);
        setInternetSetting(L"ProxyServer", L"proxy.corp.example:8080");
        setInternetSetting(L"AutoConfigURL", L"http://wpad.corp.example/p.pac");

        WinProxy(memory).open("127.0.0.1", 10802, "localhost;127.*;*.kestrix.localhost");
        DWORD enabled = 7;
        ASSERT_TRUE(internetSetting(L"ProxyEnable", &enabled));
        EXPECT_EQ(enabled, 1u);
        EXPECT_EQ(internetSetting(L"ProxyServer"), L"127.0.0.1:10802");
        if (killed) {
            WinProxy(memory).open("127.0.0.1", 10802, "localhost;127.*;*.kestrix.localhost");
        }
        WinProxy(memory).close();
        ASSERT_TRUE(internetSetting(L"ProxyEnable", &enabled));
        EXPECT_EQ(enabled, 1u);
        EXPECT_EQ(internetSetting(L"ProxyServer"), L"proxy.corp.example:8080");
        EXPECT_EQ(internetSetting(L"AutoConfigURL"), L"http://wpad.corp.example/p.pac");
        EXPECT_FALSE(std::filesystem::exists(memory));
    }
    // Without a record the user's own setting stays as it is.
    WinProxy(memory).close();
    EXPECT_EQ(internetSetting(L"ProxyServer"), L"proxy.corp.example:8080");
}

// Start-up deletes only the installer's asides of an installed copy: the
// client's own and the core's in win\. A copy run from elsewhere (no
// deploy.json beside it) and any other ".old" file are left alone.
TEST(WindowsUpdate, StartUpDeletesOnlyTheInstallersAsidesOfAnInstalledCopy) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    const fs::path program = dir.path() / "kestrix-client.exe";
    fs::create_directories(dir.path() / "win");
    const std::vector<const char*> asides{"kestrix-client.exe.old", "KESTRIX-CLIENT.EXE.2.old",
                                          "win/kestrix.exe.old", "win/kestrix.exe.17.old"};
    const std::vector<const char*> others{
        "notes.old",           "other.exe.old",          "kestrix.exe.old",
        "kestrix-client.exe.0.old", "kestrix-client.exe.100.old", "kestrix-client.exe.x.old",
        "win/kestrix-client.exe.old", "win/kestrix.exe"};
    for (const bool installed : {false, true}) {
        SCOPED_TRACE(installed ? "installed" : "a copy from elsewhere");
        for (const auto* names : {&asides, &others}) {
            for (const char* name : *names) {
                std::ofstream(dir.path() / name) << "x";
            }
        }
        if (installed) {
            std::ofstream(dir.path() / "deploy.json") << "{}";
        }
        platform::removeReplacedPrograms(program);
        for (const char* name : asides) {
            EXPECT_EQ(fs::exists(dir.path() / name), !installed) << name;
        }
        for (const char* name : others) {
            EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
        }
    }
}

// The downloaded installer is held from its creation until it has run: while
// it is written and after, no other handle may write, rename or delete it;
// reading it, asking its version and starting it as a program work.
TEST(WindowsUpdate, TheDownloadIsHeldFromItsCreationUntilItHasRun) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    const fs::path file = dir.path() / "KestrixInstaller.exe";
    const fs::path aside = dir.path() / "swapped.exe";
    const auto tamper = [&](const char* when) {
        SCOPED_TRACE(when);
        const HANDLE writer =
            CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
        if (writer != INVALID_HANDLE_VALUE) {
            CloseHandle(writer);
        }
        EXPECT_FALSE(MoveFileExW(file.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING));
        EXPECT_FALSE(DeleteFileW(file.c_str()));
        EXPECT_TRUE(fs::exists(file));
    };
    const std::string program = test::readFile(test::paths::windowsInstaller);

    auto held = codesign::HeldFile::create(file);
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->write(program.data(), program.size() / 2));
    tamper("while it is written");
    ASSERT_TRUE(held->write(program.data() + program.size() / 2,
                            program.size() - program.size() / 2));
    ASSERT_TRUE(held->finishWriting());
    tamper("once written");
    EXPECT_EQ(test::readFile(file), program);
    EXPECT_EQ(codesign::fileVersion(*held), std::string(test::paths::installerVersion));

    // A program held so starts; the hold stays until it is let go.
    const fs::path echo = dir.path() / "arg_echo.exe";
    const std::string echoProgram = test::readFile(test::paths::argEcho);
    auto heldEcho = codesign::HeldFile::create(echo);
    ASSERT_TRUE(heldEcho && heldEcho->write(echoProgram.data(), echoProgram.size()) &&
                heldEcho->finishWriting());
    EXPECT_EQ(CommandRunner::execute({echo.string(), "held"}).exitCode, 0);
    EXPECT_FALSE(DeleteFileW(echo.c_str()));
    heldEcho.reset();
    held.reset();
    EXPECT_TRUE(DeleteFileW(echo.c_str()));
    EXPECT_TRUE(DeleteFileW(file.c_str()));
}

// A hidden folder (or its logs folder) that is a symbolic link is refused
// as on Linux, with the same message, and nothing is written through it.
// Wine 8 can make no symbolic link (nor junction), so there the test stands
// aside.
TEST(WindowsSettings, ALinkedHiddenFolderIsRefused) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    for (const char* linked : {".Kestrix", ".Kestrix/logs"}) {
        SCOPED_TRACE(linked);
        const fs::path hidden = dir.path() / linked;
        fs::remove_all(dir.path() / ".Kestrix");
        fs::create_directories(hidden.parent_path());
        std::error_code error;
        fs::create_directory_symlink(elsewhere, hidden, error);
        if (error) {
            GTEST_SKIP() << "no symbolic link can be made here: " << error.message();
        }
        try {
            // As the settings and the log do: the hidden folder, then its logs.
            platform::createPrivateDirectories(dir.path() / ".Kestrix");
            platform::createPrivateDirectories(dir.path() / ".Kestrix" / "logs");
            ADD_FAILURE() << "the folder was used";
        } catch (const platform::UnsafeFolderError& e) {
            EXPECT_NE(std::string(e.what()).find(" is a symbolic link; remove it so that a "
                                                 "private folder can take its place"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(fs::is_empty(elsewhere));
        fs::remove(hidden);
    }
}

TEST(WindowsSettings, TheHiddenFolderIsHiddenAndSecondInstancesSeeTheFirst) {
    test::SettingsFixture settings(OsKind::Windows);
    settings.setup();
    const DWORD attributes = GetFileAttributesW(Settings::VPN_CONFIG_DIR.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_HIDDEN);

    const wxString name = wxString::FromUTF8(Settings::VPN_NAME);
    const wxString folder(Settings::VPN_CONFIG_DIR.native());
    {
        wxSingleInstanceChecker first(name, folder);
        EXPECT_FALSE(first.IsAnotherRunning());
        wxSingleInstanceChecker second(name, folder);
        EXPECT_TRUE(second.IsAnotherRunning());
    }
    wxSingleInstanceChecker later(name, folder);
    EXPECT_FALSE(later.IsAnotherRunning());
}

}  // namespace
}  // namespace kestrix
