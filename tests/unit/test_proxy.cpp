#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "src/platform/CloseOnExecPipe.h"
#include "src/platform/CommandRunner.h"
#include "src/proxy/DesktopBypass.h"
#include "src/proxy/GnomeSettings.h"
#include "src/proxy/LinuxProxy.h"
#include "src/proxy/MacProxy.h"
#include "src/proxy/ProxyClient.h"
#include "src/proxy/ProxyFactory.h"
#include "src/settings/Settings.h"
#include "src/winProxy/WinInet.h"
#include "src/winProxy/WinInetRecorder.h"
#include "src/winProxy/WinProxy.h"
#include "tests/support/RecordingGnome.h"
#include "tests/support/RecordingRunner.h"
#include "tests/support/TempHome.h"

namespace kestrix {
namespace {
namespace fs = std::filesystem;
using test::Argv;
using test::RecordingRunner;
using test::RunnerScope;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Keeps empty parts: "a;" gives "a" and "", and an empty text gives one empty part. A stray
// separator in the list therefore shows up in the count of entries.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        // Without a further separator, end is npos and the length becomes a huge number, which
        // substr cuts to the rest of the text.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

TEST(ProxyClient, BypassListIsPrivateRangesThenFifteenSitePatterns) {
    // Blanks are ruled out because entries are split at the semicolon alone and would carry them
    // along.
    const std::string& list = ProxyClient::write_list;
    EXPECT_EQ(list.find(' '), std::string::npos);
    EXPECT_EQ(
        list.rfind("localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;"
                   "172.22.*;172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;"
                   "172.30.*;172.31.*;192.168.*;",
                   0),
        0u);
    const auto entries = split(list, ';');
    // 20 fixed entries come first: localhost, 127 and 10, the sixteen from 172.16 to 172.31, and
    // 192.168. The sites then take indexes 20 to 34.
    ASSERT_EQ(entries.size(), 35u);
    for (std::size_t n = 20; n < entries.size(); ++n) {
        const std::string& site = entries[n];
        // More than four characters means that "*." and ".*" do not share a dot and that something
        // stands between them, as in "*.x.*".
        EXPECT_TRUE(site.size() > 4 && site.rfind("*.", 0) == 0 &&
                    site.compare(site.size() - 2, 2, ".*") == 0)
            << site;
    }
}

TEST(ProxyFactory, EachPlatformGetsItsOwnSetter) {
    test::SettingsFixture fixture;  // puts Settings back afterwards
    for (auto os : {platform::OsKind::Windows, platform::OsKind::Mac, platform::OsKind::Linux}) {
        // The factory goes by the profile in Settings, not by the system the test runs on, so all
        // three setters can be created on one machine.
        Settings::profile = PlatformProfile::build(os, ProfileInputs{});
        const auto proxy = ProxyFactory::createProxy();
        const Proxy* setter = proxy.get();
        // Each type is compared with its own platform, so a setter of the wrong type fails twice:
        // once for the missing type and once for the extra one.
        EXPECT_EQ(dynamic_cast<const WinProxy*>(setter) != nullptr,
                  os == platform::OsKind::Windows);
        EXPECT_EQ(dynamic_cast<const MacProxy*>(setter) != nullptr, os == platform::OsKind::Mac);
        EXPECT_EQ(dynamic_cast<const LinuxProxy*>(setter) != nullptr,
                  os == platform::OsKind::Linux);
    }
}

// WinINet recorded: the LAN settings live in memory (WinInetRecorder.h).
class WinProxyCalls : public ::testing::Test {
protected:
    // The recorder belongs to the whole process, so it is emptied before and after each test to
    // keep calls and settings from leaking into the next.
    void SetUp() override { wininet::clearRecordedCalls(); }
    void TearDown() override { wininet::clearRecordedCalls(); }

    // The per-connection call, then the announcement and the refresh, each
    // for the whole session and the last two without a buffer.
    static const wininet::RecordedCall& checkedSequence(
        const std::vector<wininet::RecordedCall>& calls) {
        EXPECT_EQ(calls.size(), 3u);
        const std::uint32_t expected[] = {75, 39, 37};
        for (std::size_t n = 0; n < calls.size() && n < 3; ++n) {
            EXPECT_EQ(calls[n].dwOption, expected[n]);
            EXPECT_TRUE(calls[n].internetNull);
            EXPECT_EQ(calls[n].bufferNull, n > 0);
        }
        EXPECT_EQ(calls[1].dwBufferLength, 0u);
        EXPECT_EQ(calls[2].dwBufferLength, 0u);
        const auto& list = calls[0];
        EXPECT_EQ(list.dwBufferLength, sizeof(wininet::INTERNET_PER_CONN_OPTION_LIST));
        EXPECT_EQ(list.dwSize, sizeof(wininet::INTERNET_PER_CONN_OPTION_LIST));
        EXPECT_TRUE(list.connectionNull);
        EXPECT_EQ(list.dwOptionError, 0u);
        // The reference points into the caller's vector, so a caller must keep that vector in a
        // variable while it uses the result.
        return calls[0];
    }

    test::TempDir dir;
    // Built from dir, which must therefore be declared before it. The file does not exist until a
    // test or an open writes it.
    fs::path memory = dir.path() / "system-proxy.json";
    // A user behind a company proxy with a bypass list, an auto-config URL
    // and auto-detect.
    const wininet::LanSettings users{1 | 2 | 4 | 8, u"proxy.corp.example:8080",
                                     u"*.corp.example;<local>", u"http://wpad.corp.example/p.pac"};
    // What open leaves for this address and short bypass list: of the flags 1, 2, 4 and 8 that the
    // user had, 2 alone remains, and there is no auto-config URL.
    const wininet::LanSettings ours{2, u"127.0.0.1:10802", u"localhost;127.*", std::nullopt};
};

TEST_F(WinProxyCalls, OpenSetsProxyFlagsServerAndBypassList) {
    WinProxy(memory).open("127.0.0.1", 10802, ProxyClient::write_list);
    // Held in a variable because the list on the next line refers into it.
    const auto calls = wininet::recordedCalls();
    const auto& list = checkedSequence(calls);
    ASSERT_EQ(list.dwOptionCount, 3u);
    ASSERT_EQ(list.options.size(), 3u);
    EXPECT_EQ(list.options[0].dwOption, 1u);
    EXPECT_EQ(list.options[0].dwValue, 2u);
    EXPECT_EQ(list.options[1].dwOption, 2u);
    EXPECT_EQ(list.options[1].text, u"127.0.0.1:10802");
    EXPECT_EQ(list.options[2].dwOption, 3u);
    // Widens the text one char at a time, which matches UTF-16 as long as the list is ASCII.
    const std::u16string bypass(ProxyClient::write_list.begin(), ProxyClient::write_list.end());
    EXPECT_EQ(list.options[2].text, bypass);
}

// Connect, Exit; connect, a kill (no close) and a new start's close: the
// user's own settings are back each time, and the record is gone.
TEST_F(WinProxyCalls, UsersLanSettingsComeBackAfterCloseAndAfterAKill) {
    // Both passes use the same record path. The first ends by checking that the file is gone, so
    // the second also starts without a record.
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "closed");
        wininet::setLanSettings(users);
        WinProxy(memory).open("127.0.0.1", 10802, "localhost;127.*");
        EXPECT_EQ(wininet::lanSettings(), ours);
        ASSERT_TRUE(fs::exists(memory));
        if (killed) {
            // The next start opens again before it closes: the record of the
            // first stays the user's.
            WinProxy(memory).open("127.0.0.1", 10802, "localhost;127.*");
        }
        // A new object closes, so the user's settings can come back only through the record file,
        // not through a member of the setter that opened.
        WinProxy(memory).close();
        EXPECT_EQ(wininet::lanSettings(), users);
        EXPECT_FALSE(fs::exists(memory));
    }
}

// Start-up's close: without a record, the user's own setting is not touched
// at all; a proxy of ours left behind goes off; one found by open is never
// remembered as the user's, and a damaged record counts as none.
TEST_F(WinProxyCalls, CloseWithoutARecordLeavesTheUsersSettingAndSwitchesOursOff) {
    wininet::setLanSettings(users);
    WinProxy(memory).close();
    // Stronger than comparing the settings: writing the same values back would leave them equal
    // but would show up as calls.
    EXPECT_TRUE(wininet::recordedCalls().empty());
    EXPECT_EQ(wininet::lanSettings(), users);

    // Two halves for each record. First, open meets our own proxy with no usable record, and the
    // close after it must not bring that proxy back. Then close runs alone on a damaged file. Both
    // must end at the default settings, with no proxy.
    for (const std::string record : {"", "{\"lan\": {\"found\": 1}}", "[]"}) {
        SCOPED_TRACE(record);
        if (!record.empty()) {
            test::writeFile(memory, record);
        }
        wininet::setLanSettings(ours);
        WinProxy(memory).open("127.0.0.1", 10802, "localhost;127.*");
        WinProxy(memory).close();
        EXPECT_EQ(wininet::lanSettings(), wininet::LanSettings{});
        wininet::setLanSettings(ours);
        // The empty entry means no file in the first half; here it becomes "{", so that this half
        // always has a damaged file to remove.
        test::writeFile(memory, record.empty() ? "{" : record);
        WinProxy(memory).close();
        EXPECT_EQ(wininet::lanSettings(), wininet::LanSettings{});
        EXPECT_FALSE(fs::exists(memory));
    }
}

// A failed read of the LAN settings is no reading of "direct": open fails
// before it remembers or changes anything, and the close after it leaves the
// user's setting alone.
TEST_F(WinProxyCalls, FailedReadIsAFailedOpenThatChangesNothing) {
    wininet::setLanSettings(users);
    wininet::failQueries(true);
    EXPECT_THROW(WinProxy(memory).open("127.0.0.1", 10802, "localhost;127.*"), std::runtime_error);
    EXPECT_FALSE(fs::exists(memory));
    WinProxy(memory).close();
    EXPECT_TRUE(wininet::recordedCalls().empty());
    wininet::failQueries(false);
    EXPECT_EQ(wininet::lanSettings(), users);
}

class MacProxyCalls : public ::testing::Test {
protected:
    // The service list is static and outlives a setter object, so it is cleared around each test;
    // services found by one test would otherwise be seen by the next.
    void SetUp() override { MacProxy::WiFi.clear(); }
    void TearDown() override { MacProxy::WiFi.clear(); }

    void listServices(const std::string& output) {
        runner->answer({"networksetup", "-listallnetworkservices"}, {0, output});
    }
    // What networksetup shows of a service's proxies.
    void proxies(const std::string& service, const std::string& socks, const std::string& url) {
        // A proxy that is switched off. An empty socks or url argument means off; otherwise socks
        // is "host:port" and is split at the colon, so "socks.example:1080" is shown as server
        // socks.example and port 1080.
        const std::string none = "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n";
        for (const char* get : {"-getwebproxy", "-getsecurewebproxy"}) {
            runner->answer({"networksetup", get, service}, {0, none});
        }
        runner->answer({"networksetup", "-getsocksfirewallproxy", service},
                       {0, socks.empty() ? none
                                         : "Enabled: Yes\nServer: " + socks.substr(0, socks.find(':')) +
                                               "\nPort: " + socks.substr(socks.find(':') + 1) +
                                               "\nAuthenticated Proxy Enabled: 0\n"});
        runner->answer({"networksetup", "-getautoproxyurl", service},
                       {0, url.empty() ? "URL: (null)\nEnabled: No\n" : "URL: " + url + "\nEnabled: Yes\n"});
        runner->answer({"networksetup", "-getproxyautodiscovery", service},
                       {0, "Auto Proxy Discovery: Off\n"});
    }
    // The reads expected for one service, in the order the setter makes them. Calls are compared
    // as a sequence, so a change of order in the setter has to be made here too.
    static std::vector<Argv> reads(const std::string& service) {
        std::vector<Argv> calls;
        for (const char* get : {"-getsocksfirewallproxy", "-getwebproxy", "-getsecurewebproxy",
                                "-getautoproxyurl", "-getproxyautodiscovery"}) {
            calls.push_back({"networksetup", get, service});
        }
        return calls;
    }

    test::TempDir dir;
    fs::path memory = dir.path() / "system-proxy.json";
    std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
    // Takes the runner declared above it, so the order of these members matters.
    RunnerScope scope{runner};
    const Argv listing{"networksetup", "-listallnetworkservices"};
};

// A PAC file on Wi-Fi and a SOCKS proxy of the user's own on Ethernet: open
// points SOCKS at the core and switches the PAC file off; close switches
// SOCKS off on Wi-Fi and the PAC file on again, and gives Ethernet its own
// SOCKS proxy back. Services of other kinds and disabled ones stay alone.
TEST_F(MacProxyCalls, PacFileOnWiFiAndSocksOnEthernetComeBackExactly) {
    // The first line is a notice, the star marks a disabled service, and the bridge is of another
    // kind. That leaves Wi-Fi and Ethernet to be configured.
    listServices(
        "An asterisk (*) denotes that a network service is disabled.\n"
        "Wi-Fi\nThunderbolt Bridge\nEthernet\n*USB 10/100/1000 LAN\n");
    proxies("Wi-Fi", "", "http://wpad.example/proxy.pac");
    proxies("Ethernet", "socks.example:1080", "");
    MacProxy(memory).open("127.0.0.1", 10802, ProxyClient::write_list);
    // All reads of both services come before the first write, so what the user had is completely
    // known before anything changes.
    std::vector<Argv> expected{listing};
    for (const char* service : {"Wi-Fi", "Ethernet"}) {
        const auto steps = reads(service);
        expected.insert(expected.end(), steps.begin(), steps.end());
    }
    expected.push_back({"networksetup", "-setsocksfirewallproxy", "Wi-Fi", "127.0.0.1", "10802"});
    expected.push_back({"networksetup", "-setautoproxystate", "Wi-Fi", "off"});
    // No auto-proxy command follows for Ethernet, since it had no PAC file to switch off.
    expected.push_back({"networksetup", "-setsocksfirewallproxy", "Ethernet", "127.0.0.1", "10802"});
    EXPECT_THAT(runner->calls(), ElementsAreArray(expected));

    runner->clear();
    MacProxy(memory).close();
    // Close neither lists services nor reads them again; it works from the record. Wi-Fi had no
    // SOCKS proxy, so its state goes off, while Ethernet gets its own address and port written
    // back.
    EXPECT_THAT(runner->calls(),
                ElementsAre(Argv{"networksetup", "-setsocksfirewallproxystate", "Wi-Fi", "off"},
                            Argv{"networksetup", "-setautoproxystate", "Wi-Fi", "on"},
                            Argv{"networksetup", "-setsocksfirewallproxy", "Ethernet",
                                 "socks.example", "1080"}));
    EXPECT_FALSE(fs::exists(memory));
}

TEST_F(MacProxyCalls, NoMatchingServiceConfiguresNothingAndListsAgainNextTime) {
    listServices("Thunderbolt Bridge\n*Wi-Fi\n");
    MacProxy proxy(memory);
    proxy.open("127.0.0.1", 10802, "");
    proxy.close();
    // One listing from open and one from close: an empty result is not kept, so a service that
    // appears later is found without a new setter object.
    EXPECT_THAT(runner->calls(), ElementsAre(listing, listing));
    EXPECT_FALSE(fs::exists(memory));

    // A proxy of ours left behind without a record goes off.
    runner->clear();
    listServices("Ethernet\n");
    proxies("Ethernet", "127.0.0.1:10802", "");
    proxy.close();
    std::vector<Argv> expected{listing};
    const auto steps = reads("Ethernet");
    expected.insert(expected.end(), steps.begin(), steps.end());
    expected.push_back({"networksetup", "-setsocksfirewallproxystate", "Ethernet", "off"});
    EXPECT_THAT(runner->calls(), ElementsAreArray(expected));
}

// networksetup that fails, or answers without the line a reading gives,
// says nothing of the setting: open fails before it remembers or sets
// anything, and the close after it leaves every service alone.
TEST_F(MacProxyCalls, FailedReadIsAFailedOpenThatChangesNothing) {
    struct Case {
        const char* name;
        Argv call;
        CommandResult answer;
    };
    const Case cases[] = {
        {"listing fails", listing, {1, ""}},
        {"SOCKS proxy read fails", {"networksetup", "-getsocksfirewallproxy", "Ethernet"}, {1, ""}},
        {"web proxy read says nothing", {"networksetup", "-getwebproxy", "Ethernet"}, {0, ""}},
        {"PAC read fails", {"networksetup", "-getautoproxyurl", "Wi-Fi"}, {4, "** Error\n"}},
        {"discovery read fails", {"networksetup", "-getproxyautodiscovery", "Wi-Fi"}, {1, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MacProxy::WiFi.clear();
        runner = std::make_shared<RecordingRunner>();
        RunnerScope caseScope{runner};
        listServices("Ethernet\nWi-Fi\n");
        proxies("Ethernet", "socks.example:1080", "");
        proxies("Wi-Fi", "", "http://wpad.example/proxy.pac");
        runner->answer(c.call, c.answer);
        EXPECT_THROW(MacProxy(memory).open("127.0.0.1", 10802, ""), std::runtime_error);
        EXPECT_FALSE(fs::exists(memory));
        MacProxy(memory).close();
        for (const Argv& call : runner->calls()) {
            EXPECT_EQ(call[1].rfind("-set", 0), std::string::npos) << call[1] << " " << call[2];
        }
    }
}

TEST(DesktopBypass, AddressPrefixesBecomeCidrBlocksAndPlainEntriesStay) {
    // The number of parts before the star sets the prefix length: 127.* is /8, 172.16.* is /16 and
    // 10.1.2.* is /24, with zeros filling the rest. The empty entry between two semicolons is
    // dropped without counting as left out.
    const auto lists = DesktopBypass::from(
        "localhost;127.*;10.*;172.16.*;192.168.*;10.1.2.*;;example.com;"
        "10.0.0.0/8;192.168.1.1;.intranet.example");
    const std::vector<std::string> expected{
        "localhost",   "127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/16", "192.168.0.0/16",
        "10.1.2.0/24", "example.com", "10.0.0.0/8", "192.168.1.1",   ".intranet.example"};
    EXPECT_EQ(lists.gnome, expected);
    EXPECT_EQ(lists.kde, expected);
    EXPECT_TRUE(lists.leftOut.empty());
}

// GNOME matches "*.d" as d and every name below it, KDE ".d" as every name
// below d; "*.name.*" becomes the name under each of the sites' domains.
TEST(DesktopBypass, SitePatternsBecomeDomainsEachDesktopMatches) {
    // An open ending is spelled out as .com, .cn and .com.cn, so *.baidu.* becomes three entries.
    // *.example.org already has its ending and stays one.
    const auto lists = DesktopBypass::from("*.baidu.*;*.163.*;*.example.org");
    EXPECT_THAT(lists.gnome, ElementsAre("*.baidu.com", "*.baidu.cn", "*.baidu.com.cn", "*.163.com",
                                         "*.163.cn", "*.163.com.cn", "*.example.org"));
    EXPECT_THAT(lists.kde, ElementsAre(".baidu.com", ".baidu.cn", ".baidu.com.cn", ".163.com",
                                       ".163.cn", ".163.com.cn", ".example.org"));
    EXPECT_TRUE(lists.leftOut.empty());
}

TEST(DesktopBypass, EntriesNoDesktopCanMatchAreLeftOut) {
    // Among the reasons: 1.2.3.4.* has a star after a complete address, 300 does not fit in a
    // byte, *..* and *.a..* contain an empty label, and ex*ample.com has its star inside a name.
    // The localhost at the end shows that bad entries do not stop the good ones after them.
    const auto lists =
        DesktopBypass::from("a.*;1.2.3.4.*;300.*;*foo*;*.*;*..*;*.a..*;ex*ample.com;*;localhost");
    EXPECT_THAT(lists.gnome, ElementsAre("localhost"));
    EXPECT_THAT(lists.kde, ElementsAre("localhost"));
    EXPECT_THAT(lists.leftOut, ElementsAre("a.*", "1.2.3.4.*", "300.*", "*foo*", "*.*", "*..*",
                                           "*.a..*", "ex*ample.com", "*"));
}

TEST(DesktopBypass, WholeBypassListKeepsEveryEntryWithoutWildcards) {
    const auto lists = DesktopBypass::from(ProxyClient::write_list);
    EXPECT_TRUE(lists.leftOut.empty());
    // 20 addresses and names, and the 15 sites under 3 domains each.
    ASSERT_EQ(lists.gnome.size(), 20u + 15u * 3u);
    ASSERT_EQ(lists.kde.size(), lists.gnome.size());
    for (std::size_t n = 0; n < lists.gnome.size(); ++n) {
        const std::string& gnome = lists.gnome[n];
        if (n < 20) {
            EXPECT_EQ(gnome.find('*'), std::string::npos) << gnome;
            EXPECT_EQ(lists.kde[n], gnome);
        } else {
            EXPECT_EQ(gnome.rfind("*.", 0), 0u) << gnome;
            EXPECT_EQ(gnome.find('*', 1), std::string::npos) << gnome;
            // Both lists run in step, and a site differs by its leading star alone: "*.baidu.com"
            // for GNOME is ".baidu.com" for KDE.
            EXPECT_EQ(lists.kde[n], gnome.substr(1));
        }
    }
}

// The keys each desktop's setting is made of, in the order open writes them.
const std::vector<std::string> kGnomeKeys{"org.gnome.system.proxy.http host",
                                          "org.gnome.system.proxy.http port",
                                          "org.gnome.system.proxy.http use-authentication",
                                          "org.gnome.system.proxy.https host",
                                          "org.gnome.system.proxy.https port",
                                          "org.gnome.system.proxy.ftp host",
                                          "org.gnome.system.proxy.socks host",
                                          "org.gnome.system.proxy.socks port",
                                          "org.gnome.system.proxy ignore-hosts",
                                          "org.gnome.system.proxy mode"};

// KDE through kwriteconfig, recorded; GNOME's schemas are missing.
class LinuxProxyKde : public ::testing::Test {
protected:
    // Decides which programs the setter finds. Version 5 is the one KDE tool present here, until a
    // test installs another.
    void SetUp() override {
        runner->install("kwriteconfig5");
        runner->install("dbus-send");
    }
    // The answer ends in a line feed, as command output does. The setter has to take it off: the
    // values that close writes back are expected without one.
    void found(const std::string& tool, const std::string& key, const std::string& value) {
        runner->answer({tool, "--file", "kioslaverc", "--group", "Proxy Settings", "--key", key},
                       {0, value + "\n"});
    }
    // The exact arguments of one write. With "--delete" as the value, the same form removes the
    // key instead.
    static Argv write(const std::string& tool, const std::string& key, const std::string& value) {
        return {tool, "--file", "kioslaverc", "--group", "Proxy Settings", "--key", key, value};
    }

    test::TempDir dir;
    fs::path memory = dir.path() / "system-proxy.json";
    std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
    RunnerScope scope{runner};
    // With the GNOME store absent, the calls recorded here are KDE's alone.
    test::GnomeScope noGnome{test::RecordingGnome::absent()};
    // The signal tells running KDE programs to read the changed proxy settings. It is expected
    // once after the writes of an open and once after those of a close.
    const Argv announce{"dbus-send", "--type=signal", "/KIO/Scheduler",
                        "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"};
};

TEST_F(LinuxProxyKde, UserWithoutProxyGetsEveryProxyWhileOpenAndAllBackAfterClose) {
    // Type 0 means no proxy is in use, yet an address is still stored. It has no effect at this
    // point but belongs to the user and must survive as well.
    found("kreadconfig5", "ProxyType", "0");
    found("kreadconfig5", "httpProxy", "http://proxy.example 3128");
    LinuxProxy(memory).open("127.0.0.1", 10802, "localhost;127.*;*.qq.*;a.*");
    // ProxyType comes last, so the proxy is not switched on before its addresses and exceptions
    // are in place. KDE separates host and port by a blank, and a.* is missing because no desktop
    // can match it.
    EXPECT_THAT(runner->callsOf("kwriteconfig5"),
                ElementsAre(write("kwriteconfig5", "httpProxy", "http://127.0.0.1 10802"),
                            write("kwriteconfig5", "httpsProxy", "http://127.0.0.1 10802"),
                            write("kwriteconfig5", "socksProxy", "socks://127.0.0.1 10802"),
                            write("kwriteconfig5", "NoProxyFor",
                                  "localhost,127.0.0.0/8,.qq.com,.qq.cn,.qq.com.cn"),
                            write("kwriteconfig5", "ProxyType", "1")));
    EXPECT_THAT(runner->callsOf("dbus-send"), ElementsAre(announce));
    EXPECT_TRUE(fs::exists(memory));

    runner->clear();
    LinuxProxy(memory).close();
    auto remove = [](const std::string& key) { return write("kwriteconfig5", key, "--delete"); };
    // The reverse of the order in open: the switch goes off first, so no half-restored address is
    // in use. Keys that had no value are deleted rather than written empty, and the stored HTTP
    // address returns.
    EXPECT_THAT(
        runner->calls(),
        ElementsAre(write("kwriteconfig5", "ProxyType", "0"), remove("NoProxyFor"),
                    remove("socksProxy"), remove("httpsProxy"),
                    write("kwriteconfig5", "httpProxy", "http://proxy.example 3128"), announce));
    EXPECT_FALSE(fs::exists(memory));

    runner->clear();
    // The record went with the first close, so a second one has nothing to restore and must not
    // write.
    LinuxProxy(memory).close();
    EXPECT_TRUE(runner->callsOf("kwriteconfig5").empty())
        << "nothing remembered: the setting is the user's";
}

TEST_F(LinuxProxyKde, UsersManualProxyComesBackAndNewerToolIsPreferred) {
    // Version 5 stays installed from the fixture, so both are present and the setter has to
    // choose. Reading and writing must use the same version, which the empty lists below confirm.
    runner->install("kwriteconfig6");
    found("kreadconfig6", "ProxyType", "1");
    found("kreadconfig6", "socksProxy", "socks://10.0.0.5 1080");
    LinuxProxy(memory).open("127.0.0.1", 10802, "localhost");
    EXPECT_TRUE(runner->callsOf("kwriteconfig5").empty());
    EXPECT_TRUE(runner->callsOf("kreadconfig5").empty());
    EXPECT_EQ(runner->callsOf("kwriteconfig6").size(), 5u);

    runner->clear();
    LinuxProxy(memory).close();
    // ProxyType is not among the writes: the user had 1 and open set 1, so there is nothing to
    // change back.
    EXPECT_THAT(runner->calls(),
                ElementsAre(write("kwriteconfig6", "NoProxyFor", "--delete"),
                            write("kwriteconfig6", "socksProxy", "socks://10.0.0.5 1080"),
                            write("kwriteconfig6", "httpsProxy", "--delete"),
                            write("kwriteconfig6", "httpProxy", "--delete"), announce));
}

// kreadconfig that fails says nothing of KDE's setting: open fails before it
// remembers or writes anything, and the close after it writes nothing.
TEST_F(LinuxProxyKde, FailedReadIsAFailedOpenThatChangesNothing) {
    found("kreadconfig5", "ProxyType", "1");
    runner->answer({"kreadconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key",
                    "socksProxy"},
                   {1, ""});
    EXPECT_THROW(LinuxProxy(memory).open("127.0.0.1", 10802, "localhost"), std::runtime_error);
    EXPECT_FALSE(fs::exists(memory));
    LinuxProxy(memory).close();
    EXPECT_TRUE(runner->callsOf("kwriteconfig5").empty());
    EXPECT_TRUE(runner->callsOf("dbus-send").empty());
}

TEST(LinuxProxyNoDesktop, NothingPresentMeansNoRecordAndNoChange) {
    test::TempDir dir;
    // No program is installed in this runner and the GNOME store is absent, so neither desktop is
    // found.
    auto runner = std::make_shared<RecordingRunner>();
    RunnerScope scope(runner);
    auto gnome = test::RecordingGnome::absent();
    test::GnomeScope gnomeScope(gnome);
    LinuxProxy proxy(dir.path() / "system-proxy.json");
    proxy.open("127.0.0.1", 10802, ProxyClient::write_list);
    proxy.close();  // looks for a proxy of ours left without a record
    // Not even a read is attempted, which also means that no missing program is started.
    EXPECT_TRUE(runner->calls().empty());
    EXPECT_TRUE(gnome->writes().empty());
    EXPECT_FALSE(fs::exists(dir.path() / "system-proxy.json"));
}

TEST_F(LinuxProxyKde, OurProxyFoundByOpenIsNotRememberedAsTheUsers) {
    // What a client that died while connected leaves behind: a manual proxy at our own address.
    // Remembered as the user's, it would come back on close and point the desktop at a port where
    // nothing may be listening.
    found("kreadconfig5", "ProxyType", "1");
    found("kreadconfig5", "socksProxy", "socks://127.0.0.1 10802");
    found("kreadconfig5", "httpProxy", "http://127.0.0.1 10802");
    LinuxProxy(memory).open("127.0.0.1", 10802, "localhost");

    runner->clear();
    LinuxProxy(memory).close();
    auto remove = [](const std::string& key) { return write("kwriteconfig5", key, "--delete"); };
    // The values found were our own, so close switches the proxy off and deletes the addresses
    // instead of restoring them.
    EXPECT_THAT(runner->callsOf("kwriteconfig5"),
                ElementsAre(write("kwriteconfig5", "ProxyType", "0"), remove("NoProxyFor"),
                            remove("socksProxy"), remove("httpsProxy"), remove("httpProxy")));
}

// GNOME through the settings store, recorded; KDE is absent.
class LinuxProxyGnome : public ::testing::Test {
protected:
    using Values = GnomeSettings::Values;

    void manual(const std::string& host, const std::string& port) {
        gnome->hold({{"org.gnome.system.proxy mode", "'manual'"},
                     {"org.gnome.system.proxy.socks host", host},
                     {"org.gnome.system.proxy.socks port", port}});
    }
    // The keys written, each write as "key=value" texts.
    std::vector<std::vector<std::string>> writes() const {
        // One inner list for each write to the store, so a size of 1 shows that all keys went in
        // together and not one after another.
        std::vector<std::vector<std::string>> texts;
        for (const Values& write : gnome->writes()) {
            texts.emplace_back();
            for (const auto& [key, value] : write) {
                texts.back().push_back(key + "=" + value);
            }
        }
        return texts;
    }
    // Covers all ten keys, so comparing a snapshot from before with one from after also finds a
    // key that nobody thought to check.
    std::map<std::string, std::string> current() const {
        std::map<std::string, std::string> values;
        for (const std::string& key : kGnomeKeys) {
            values[key] = gnome->value(key);
        }
        return values;
    }

    test::TempDir dir;
    fs::path memory = dir.path() / "system-proxy.json";
    std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
    RunnerScope scope{runner};
    std::shared_ptr<test::RecordingGnome> gnome = std::make_shared<test::RecordingGnome>();
    // Takes the recorder declared above it, so the order of these members matters.
    test::GnomeScope gnomeScope{gnome};
};

// Every proxy at the core in one write, the switch last; close gives every
// key back in one write, in the reverse order.
TEST_F(LinuxProxyGnome, OpenSetsEveryProxyAndCloseGivesEveryKeyBack) {
    // A mix on purpose: HTTP with authentication and an FTP host belong to the user, while the
    // remaining keys hold their defaults. Both kinds have to come back.
    gnome->hold({{"org.gnome.system.proxy.http host", "'proxy.example'"},
                 {"org.gnome.system.proxy.http port", "3128"},
                 {"org.gnome.system.proxy.http use-authentication", "true"},
                 {"org.gnome.system.proxy.ftp host", "'ftp.example'"}});
    const auto before = current();
    LinuxProxy(memory).open("127.0.0.1", 10802, "localhost;192.168.*;*.qq.*;a.*");
    // Authentication goes off along with the new HTTP address, and the FTP host is emptied rather
    // than pointed at the core. As a.* cannot be matched, it is missing from ignore-hosts.
    EXPECT_THAT(writes(),
                ElementsAre(ElementsAre(
                    "org.gnome.system.proxy.http host='127.0.0.1'",
                    "org.gnome.system.proxy.http port=10802",
                    "org.gnome.system.proxy.http use-authentication=false",
                    "org.gnome.system.proxy.https host='127.0.0.1'",
                    "org.gnome.system.proxy.https port=10802", "org.gnome.system.proxy.ftp host=''",
                    "org.gnome.system.proxy.socks host='127.0.0.1'",
                    "org.gnome.system.proxy.socks port=10802",
                    "org.gnome.system.proxy ignore-hosts=['localhost', '192.168.0.0/16', "
                    "'*.qq.com', '*.qq.cn', '*.qq.com.cn']",
                    "org.gnome.system.proxy mode='manual'")));
    EXPECT_TRUE(runner->calls().empty()) << "no process for GNOME";

    // Drops the recorded writes and keeps the values held, so that close starts from what open
    // left.
    gnome->clear();
    LinuxProxy(memory).close();
    // The mode goes first, so the proxy is off before its addresses change. Keys the user had not
    // set return to their defaults: port 0, an empty host and the standard ignore-hosts.
    EXPECT_THAT(writes(),
                ElementsAre(ElementsAre(
                    "org.gnome.system.proxy mode='none'",
                    "org.gnome.system.proxy ignore-hosts=['localhost', '127.0.0.0/8', '::1']",
                    "org.gnome.system.proxy.socks port=0", "org.gnome.system.proxy.socks host=''",
                    "org.gnome.system.proxy.ftp host='ftp.example'",
                    "org.gnome.system.proxy.https port=0", "org.gnome.system.proxy.https host=''",
                    "org.gnome.system.proxy.http use-authentication=true",
                    "org.gnome.system.proxy.http port=3128",
                    "org.gnome.system.proxy.http host='proxy.example'")));
    EXPECT_EQ(current(), before);
    EXPECT_FALSE(fs::exists(memory));
}

TEST_F(LinuxProxyGnome, FailedRestoreKeepsTheRecordForTheNextClose) {
    LinuxProxy(memory).open("127.0.0.1", 10802, "localhost");

    // A refused write is still recorded but changes nothing, so the attempt can be checked below.
    gnome->refuseWrites(true);
    gnome->clear();
    LinuxProxy(memory).close();
    ASSERT_EQ(writes().size(), 1u);
    EXPECT_EQ(writes()[0].front(), "org.gnome.system.proxy mode='none'");
    // The record holds the one copy of the user's values. Deleted after a failed write, it would
    // leave nothing to restore from.
    EXPECT_TRUE(fs::exists(memory));

    gnome->refuseWrites(false);
    gnome->clear();
    LinuxProxy(memory).close();
    // The same write is tried again, and the file goes only now that it has succeeded.
    ASSERT_EQ(writes().size(), 1u);
    EXPECT_EQ(writes()[0].front(), "org.gnome.system.proxy mode='none'");
    EXPECT_EQ(gnome->value("org.gnome.system.proxy mode"), "'none'");
    EXPECT_EQ(gnome->value("org.gnome.system.proxy.http host"), "''");
    EXPECT_FALSE(fs::exists(memory));
}

// A proxy of ours found without a record (the client died, the record was
// lost) goes back to GNOME's defaults: the user's own setting is unknown.
TEST_F(LinuxProxyGnome, OursFoundWithoutRecordGoesBackToTheDefaults) {
    LinuxProxy(memory).open("127.0.0.1", 10802, "localhost");
    // Stands for the lost record. The next open then finds our own address in the store and has to
    // recognise it.
    fs::remove(memory);
    LinuxProxy(memory).open("127.0.0.1", 10802, "localhost");
    LinuxProxy(memory).close();
    const auto defaults = gnome->defaults(kGnomeKeys);
    // Asserted because the loop dereferences it.
    ASSERT_TRUE(defaults);
    for (const auto& [key, value] : *defaults) {
        EXPECT_EQ(gnome->value(key), value) << key;
    }
}

// The record of the previous client: four GNOME keys, the user's SOCKS proxy
// and switch. It comes back as it says; keys it does not name stay.
TEST_F(LinuxProxyGnome, RecordOfThePreviousClientIsRestored) {
    // "found" is what the user had and "set" is what the client wrote over it. The values are
    // GVariant texts inside JSON strings, hence the single quotes within the double ones.
    const std::string previous = R"({"gnome": {"found": {
        "org.gnome.system.proxy.socks host": "'socks.example'",
        "org.gnome.system.proxy.socks port": "1080",
        "org.gnome.system.proxy ignore-hosts": "['localhost', 'intranet.example']",
        "org.gnome.system.proxy mode": "'manual'"},
      "set": {
        "org.gnome.system.proxy.socks host": "'127.0.0.1'",
        "org.gnome.system.proxy.socks port": "10802",
        "org.gnome.system.proxy ignore-hosts": "['localhost', '127.0.0.0/8']",
        "org.gnome.system.proxy mode": "'manual'"}}})";
    // Here "found" names the mode alone, although four keys were set, so there is no remembered
    // value for the other three.
    const std::string previousOff = R"({"gnome": {"found": {
        "org.gnome.system.proxy mode": "'none'"},
      "set": {
        "org.gnome.system.proxy.socks host": "'127.0.0.1'",
        "org.gnome.system.proxy.socks port": "10802",
        "org.gnome.system.proxy ignore-hosts": "['localhost', '127.0.0.0/8']",
        "org.gnome.system.proxy mode": "'manual'"}}})";
    struct Case {
        const char* name;
        // Refers to the strings above, which outlive the table; the mode check at the end compares
        // against them to tell the two cases apart.
        const std::string& record;
        std::vector<std::string> expected;
    };
    // In the first case the mode is not written, because 'manual' was found and 'manual' is set
    // now. In the second the mode alone changes, and the SOCKS keys stay as they are because the
    // record has no value for them.
    const Case cases[] = {
        {"the user's manual proxy",
         previous,
         {"org.gnome.system.proxy ignore-hosts=['localhost', 'intranet.example']",
          "org.gnome.system.proxy.socks port=1080",
          "org.gnome.system.proxy.socks host='socks.example'"}},
        {"no proxy", previousOff, {"org.gnome.system.proxy mode='none'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What the previous client left: its SOCKS proxy, and the user's own
        // HTTP host, which it never touched.
        gnome->hold({{"org.gnome.system.proxy.http host", "'proxy.example'"},
                     {"org.gnome.system.proxy ignore-hosts", "['localhost', '127.0.0.0/8']"}});
        manual("'127.0.0.1'", "10802");
        test::writeFile(memory, c.record);

        gnome->clear();
        LinuxProxy(memory).close();
        // One write with exactly the expected keys. The HTTP host is not in the record, so it must
        // be untouched.
        ASSERT_EQ(writes().size(), 1u);
        EXPECT_EQ(writes()[0], c.expected);
        EXPECT_EQ(gnome->value("org.gnome.system.proxy.http host"), "'proxy.example'");
        EXPECT_FALSE(fs::exists(memory));

        // The same record met by an open first (the previous client died
        // while connected): keys it lacks are remembered as found now.
        manual("'127.0.0.1'", "10802");
        test::writeFile(memory, c.record);
        // Open takes over all the HTTP and HTTPS keys as well, which the old record does not name.
        // It has to add their present values to the record without replacing those already there.
        LinuxProxy(memory).open("127.0.0.1", 10802, "localhost");
        EXPECT_EQ(gnome->value("org.gnome.system.proxy.http host"), "'127.0.0.1'");
        LinuxProxy(memory).close();
        // Remembered by the open just above, as the old record did not hold it.
        EXPECT_EQ(gnome->value("org.gnome.system.proxy.http host"), "'proxy.example'");
        EXPECT_EQ(gnome->value("org.gnome.system.proxy.https host"), "''");
        // The mode comes from the old record, not from the 'manual' that open met: that value was
        // the previous client's.
        EXPECT_EQ(gnome->value("org.gnome.system.proxy mode"),
                  c.record == previous ? "'manual'" : "'none'");
        EXPECT_FALSE(fs::exists(memory));
    }
}

// A damaged record counts as none: close never throws, switches off a proxy
// of ours that is still set, leaves the user's own alone, and drops the file.
TEST_F(LinuxProxyGnome, DamagedRecordCountsAsNone) {
    // Wrong types, a missing part, an unexpected tool, a wrong top level and text that breaks off.
    // The last one is valid JSON nested 100000 deep: reading it with one call per level could
    // exhaust the stack, and no catch would help against that.
    const std::string records[] = {
        R"({"gnome": {"found": {"org.gnome.system.proxy mode": 5}, "set": {}}})",
        R"({"gnome": {"found": {}, "set": ["org.gnome.system.proxy mode"]}})",
        R"({"gnome": {"found": {}}})",
        R"({"gnome": "manual"})",
        R"({"kde": {"tool": 6, "found": {}, "set": {}}})",
        R"({"kde": {"tool": "/tmp/x", "found": {}, "set": {}}})",
        "[1, 2]",
        "{\"gnome\": {",
        std::string(100000, '[') + std::string(100000, ']'),
    };
    for (const std::string& record : records) {
        // Cut short so that the deeply nested record does not flood a failure message.
        SCOPED_TRACE(record.substr(0, 80));
        // Each record is tried against both states, because the right answer depends on what is
        // set now: our address must go off, any other must stay.
        for (const bool ours : {true, false}) {
            test::writeFile(memory, record);
            if (ours) {
                manual("'127.0.0.1'", "10802");
            } else {
                manual("'socks.example'", "1080");
            }
            gnome->clear();
            EXPECT_NO_THROW(LinuxProxy(memory).close());
            if (ours) {
                // Asserted before the first element is read.
                ASSERT_EQ(writes().size(), 1u);
                EXPECT_EQ(writes()[0].front(), "org.gnome.system.proxy mode='none'");
            } else {
                EXPECT_TRUE(writes().empty());
            }
            EXPECT_FALSE(fs::exists(memory));
        }
    }
}

// Keys of the record that are not the setter's are never written.
TEST_F(LinuxProxyGnome, RecordNamingOtherKeysWritesOnlyTheSettersOwn) {
    // The foreign key does not make the record count as damaged: the mode beside it is still
    // restored to 'auto', not switched to 'none' as it would be without a record.
    test::writeFile(memory, R"({"gnome": {"found": {
        "org.gnome.desktop.background picture-uri": "'file:///x.png'",
        "org.gnome.system.proxy mode": "'auto'"}, "set": {}}})");
    manual("'127.0.0.1'", "10802");
    LinuxProxy(memory).close();
    EXPECT_THAT(writes(), ElementsAre(ElementsAre("org.gnome.system.proxy mode='auto'")));
}

// Start-up closes the system proxy outside any guard.
TEST(ProxyClientClose, NeverThrows) {
    // Open is there because the interface demands it; close throws as a broken setter might.
    struct FailingProxy final : Proxy {
        void open(const std::string&, int, const std::string&) override {}
        void close() override { throw std::runtime_error("broken"); }
    };
    // The pointer is static, so the reset at the end keeps the failing setter from reaching later
    // tests.
    ProxyClient::proxy = std::make_unique<FailingProxy>();
    EXPECT_NO_THROW(ProxyClient::close());
    ProxyClient::reset();
}

// The proxy setters' commands run through the system runner: descriptors
// that libraries opened without close-on-exec (the toolkit's, libcurl's) stay
// with the client.
TEST(SystemCommandRunner, ChildGetsNoDescriptorBeyondTheStandardOnes) {
    // Opened without O_CLOEXEC and then copied to 200. dup2 leaves close-on-exec off on the copy,
    // so an ordinary exec would hand it on. The number is far above those that ls opens itself, so
    // finding "200" in the listing means it was inherited.
    const int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    const int inheritable = ::dup2(opened, 200);
    ::close(opened);
    ASSERT_EQ(inheritable, 200);
    // /proc/self is the directory of the process that reads it, so ls lists its own descriptors,
    // not those of the test.
    const CommandResult listing = CommandRunner::execute({"ls", "/proc/self/fd"});
    ::close(inheritable);
    ASSERT_EQ(listing.exitCode, 0);
    EXPECT_EQ(listing.output.find("200"), std::string::npos) << listing.output;
}

// The runner's output pipe and the exit-signal pipe: a pipe, neither end of
// which a child gets.
TEST(CloseOnExecPipe, BothEndsCloseOnExecAndCarryBytes) {
    // As with pipe(2), index 0 is the end to read from and index 1 the end to write to.
    int ends[2] = {-1, -1};
    ASSERT_TRUE(platform::closeOnExecPipe(ends));
    for (const int end : ends) {
        // F_GETFD reads the flags of the descriptor itself, where close-on-exec is kept; the
        // status flags of F_GETFL would not show it.
        EXPECT_NE(::fcntl(end, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << end;
    }
    // One byte fits in the pipe's buffer, so writing and then reading in the same thread does not
    // block. The write is asserted because the read would otherwise wait for a byte that never
    // comes.
    ASSERT_EQ(::write(ends[1], "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(::read(ends[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
    ::close(ends[0]);
    ::close(ends[1]);
}

}  // namespace
}  // namespace kestrix
