#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <sstream>

#include "src/proxy/LinuxProxy.h"
#include "src/proxy/ProxyClient.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/Processes.h"
#include "tests/support/ProgramFolder.h"
#include "tests/support/TempHome.h"

namespace kestrix {
namespace {
namespace fs = std::filesystem;

// GNOME's settings in a key file in a temporary XDG folder, written by the
// setter inside this process and read by GNOME's own proxy resolver
// (glib-networking) in another process, as every GIO program on a GNOME
// desktop asks it. The user's own desktop settings are never touched; the
// user's own setting is made with gsettings, as from the control centre.
// A GNOME desktop only: PATH offers gsettings and no KDE tools.
class GnomeProxy : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::programExists("gsettings")) {
            GTEST_SKIP() << "gsettings is not installed";
        }
        env.set("PATH", programs.path());
        env.set("HOME", home.path().string());
        env.set("XDG_CONFIG_HOME", (home.path() / ".config").string());
        env.set("GSETTINGS_BACKEND", "keyfile");
        // The GNOME resolver answers only on a GNOME desktop.
        env.set("XDG_CURRENT_DESKTOP", "GNOME");
        env.set("GIO_USE_PROXY_RESOLVER", "gnome");
        ASSERT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}).status, 0)
            << "the org.gnome.system.proxy schema is not installed (gsettings-desktop-schemas)";
        const std::string resolver = test::runProgram({test::paths::proxyLookup}).output;
        ASSERT_EQ(resolver.substr(0, resolver.find('\n')), "GProxyResolverGnome")
            << "GLib's resolver is not GNOME's (glib-networking): " << resolver;
    }

    test::RunResult gsettings(std::vector<std::string> args) {
        args.insert(args.begin(), "gsettings");
        return test::runProgram(args);
    }
    void set(const std::string& schema, const std::string& key, const std::string& value) {
        ASSERT_EQ(gsettings({"set", schema, key, value}).status, 0) << schema << " " << key;
    }
    std::string get(const std::string& schema, const std::string& key) {
        const auto result = gsettings({"get", schema, key});
        return result.output.substr(0, result.output.find('\n'));
    }

    // The resolver's first answer for each URL.
    std::map<std::string, std::string> lookUp(const std::vector<std::string>& urls) {
        std::vector<std::string> argv{test::paths::proxyLookup};
        argv.insert(argv.end(), urls.begin(), urls.end());
        const auto result = test::runProgram(argv);
        EXPECT_EQ(result.status, 0) << result.output;
        std::map<std::string, std::string> answers;
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string url, first;
            if (words >> url >> first && std::find(urls.begin(), urls.end(), url) != urls.end()) {
                answers[url] = first;
            }
        }
        EXPECT_EQ(answers.size(), urls.size()) << result.output;
        return answers;
    }

    test::TempDir home;
    test::ProgramFolder programs{{"gsettings"}};
    test::EnvGuard env;
    fs::path memory = home.path() / "system-proxy.json";
};

constexpr const char* kCore = "http://127.0.0.1:10802";

// The hosts asked about: the user's traffic, and hosts of the bypass list
// (a site pattern, a private address, the loopback name).
const std::vector<std::string> kUrls = {
    "https://example.com",      "http://example.com/page", "ftp://ftp.example.org/file",
    "https://www.baidu.com",    "https://news.qq.com.cn",  "http://192.168.1.1/",
    "http://10.20.30.40:8080/", "http://localhost:3000/",
};

TEST_F(GnomeProxy, ResolverSendsTrafficToTheCoreWhileOpenAndTheUsersWayAfterClose) {
    struct Case {
        const char* name;
        std::vector<std::array<std::string, 3>> user;  // schema, key, value
    };
    const Case cases[] = {
        {"no proxy", {}},
        {"own HTTP and HTTPS proxy",
         {{"org.gnome.system.proxy.http", "host", "'proxy.example'"},
          {"org.gnome.system.proxy.http", "port", "3128"},
          {"org.gnome.system.proxy.https", "host", "'secure.example'"},
          {"org.gnome.system.proxy.https", "port", "3129"},
          {"org.gnome.system.proxy", "ignore-hosts", "['localhost', 'intranet.example']"},
          {"org.gnome.system.proxy", "mode", "'manual'"}}},
        {"own SOCKS proxy, HTTP host left from before",
         {{"org.gnome.system.proxy.http", "host", "'old.example'"},
          {"org.gnome.system.proxy.http", "port", "8000"},
          {"org.gnome.system.proxy.socks", "host", "'socks.example'"},
          {"org.gnome.system.proxy.socks", "port", "1080"},
          {"org.gnome.system.proxy", "mode", "'manual'"}}},
        {"switched off, HTTP host left from before",
         {{"org.gnome.system.proxy.http", "host", "'old.example'"},
          {"org.gnome.system.proxy.http", "port", "8000"},
          {"org.gnome.system.proxy.http", "use-authentication", "true"},
          {"org.gnome.system.proxy.http", "authentication-user", "'me'"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home.path() / ".config");
        for (const auto& [schema, key, value] : c.user) {
            set(schema, key, value);
        }
        const auto before = lookUp(kUrls);

        // Start-up with nothing remembered: the setting is the user's own.
        LinuxProxy(memory).close();
        EXPECT_EQ(lookUp(kUrls), before);

        LinuxProxy(memory).open("127.0.0.1", 10802, ProxyClient::write_list);
        const auto open = lookUp(kUrls);
        EXPECT_EQ(open.at("https://example.com"), kCore);
        EXPECT_EQ(open.at("http://example.com/page"), kCore);
        EXPECT_EQ(open.at("ftp://ftp.example.org/file"), "socks5://127.0.0.1:10802");
        for (const char* bypassed :
             {"https://www.baidu.com", "https://news.qq.com.cn", "http://192.168.1.1/",
              "http://10.20.30.40:8080/", "http://localhost:3000/"}) {
            EXPECT_EQ(open.at(bypassed), "direct://") << bypassed;
        }

        // Another instance, as after a crash and a restart: what open found
        // comes from the hidden folder.
        LinuxProxy(memory).close();
        EXPECT_EQ(lookUp(kUrls), before);
        EXPECT_FALSE(fs::exists(memory));
        for (const auto& [schema, key, value] : c.user) {
            EXPECT_EQ(get(schema, key), value) << schema << " " << key;
        }
    }
}

// The record that the previous client wrote (four keys, values as gsettings
// printed them) still brings the user's own proxy back.
TEST_F(GnomeProxy, RecordOfThePreviousClientBringsTheUsersProxyBack) {
    set("org.gnome.system.proxy.socks", "host", "'127.0.0.1'");
    set("org.gnome.system.proxy.socks", "port", "10802");
    set("org.gnome.system.proxy", "mode", "'manual'");
    test::writeFile(memory, R"({"gnome": {"found": {
        "org.gnome.system.proxy.socks host": "'socks.example'",
        "org.gnome.system.proxy.socks port": "1080",
        "org.gnome.system.proxy ignore-hosts": "['localhost', 'intranet.example']",
        "org.gnome.system.proxy mode": "'manual'"},
      "set": {
        "org.gnome.system.proxy.socks host": "'127.0.0.1'",
        "org.gnome.system.proxy.socks port": "10802",
        "org.gnome.system.proxy ignore-hosts": "['localhost', '127.0.0.0/8']",
        "org.gnome.system.proxy mode": "'manual'"}}})");
    LinuxProxy(memory).close();
    const auto after = lookUp({"https://example.com", "http://intranet.example/"});
    EXPECT_EQ(after.at("https://example.com"), "socks5://socks.example:1080");
    EXPECT_EQ(after.at("http://intranet.example/"), "direct://");
    EXPECT_FALSE(fs::exists(memory));
}

// The record can be lost (deleted, or damaged and so ignored) while our
// proxy is set. Our values must never become the user's: the proxy goes off
// at the next close, and stays off after later connections.
TEST_F(GnomeProxy, ProxyOfOursWithoutRecordIsNeverTakenForTheUsers) {
    const std::string damaged[] = {
        "", R"({"gnome": {"found": {"org.gnome.system.proxy mode": 1}, "set": {}}})"};
    for (const std::string& record : damaged) {
        SCOPED_TRACE(record.empty() ? "record deleted" : "record damaged");
        fs::remove_all(home.path() / ".config");
        set("org.gnome.system.proxy", "mode", "'auto'");

        LinuxProxy(memory).open("127.0.0.1", 10802, ProxyClient::write_list);
        ASSERT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
        fs::remove(memory);
        if (!record.empty()) {
            test::writeFile(memory, record);
        }
        // A connection before any close, as when the previous client died
        // and the record went with it.
        LinuxProxy(memory).open("127.0.0.1", 10802, ProxyClient::write_list);
        LinuxProxy(memory).close();
        EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
        EXPECT_EQ(lookUp({"https://example.com"}).at("https://example.com"), "direct://");

        LinuxProxy(memory).open("127.0.0.1", 10802, ProxyClient::write_list);
        LinuxProxy(memory).close();
        EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");

        // Start-up's close finds ours with no record at all.
        LinuxProxy(memory).open("127.0.0.1", 10802, ProxyClient::write_list);
        fs::remove(memory);
        if (!record.empty()) {
            test::writeFile(memory, record);
        }
        EXPECT_NO_THROW(LinuxProxy(memory).close());
        EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
        // Our hosts do not stay behind for a later switch to manual.
        EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "''");
        EXPECT_FALSE(fs::exists(memory));
    }
}

// Without GNOME's schemas GSettings would end the process; the setter treats
// them as no GNOME. GLib reads the installed schemas once per process, so
// this runs in a process of its own (which repeats the test up to there).
// No KDE either: PATH offers no program at all (an empty folder).
TEST(GnomeProxyWithoutSchemas, MissingSchemasMeanNoGnome) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir home;
    test::EnvGuard env;
    fs::create_directories(home.path() / "bin");
    env.set("PATH", (home.path() / "bin").string());
    env.set("HOME", home.path().string());
    env.set("XDG_CONFIG_HOME", (home.path() / ".config").string());
    env.set("GSETTINGS_BACKEND", "keyfile");
    env.set("XDG_DATA_DIRS", (home.path() / "share").string());
    env.set("GSETTINGS_SCHEMA_DIR", std::nullopt);
    const fs::path memory = home.path() / "system-proxy.json";
    EXPECT_EXIT(
        {
            LinuxProxy(memory).open("127.0.0.1", 10802, ProxyClient::write_list);
            const bool remembered = fs::exists(memory);
            LinuxProxy(memory).close();
            std::exit(remembered ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(fs::exists(home.path() / ".config" / "glib-2.0" / "settings" / "keyfile"));
}

}  // namespace
}  // namespace kestrix
