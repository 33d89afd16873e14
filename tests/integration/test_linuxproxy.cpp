#include <gtest/gtest.h>

#include <filesystem>

#include "src/proxy/LinuxProxy.h"
#include "src/proxy/ProxyClient.h"
#include "tests/support/Processes.h"
#include "tests/support/TempHome.h"

namespace kestrix {
namespace {
namespace fs = std::filesystem;

// The real gsettings over a key file in a temporary XDG folder: the user's
// own desktop settings are never touched.
class GnomeProxy : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::programExists("gsettings")) {
            GTEST_SKIP() << "gsettings is not installed";
        }
        env.set("HOME", home.path().string());
        env.set("XDG_CONFIG_HOME", (home.path() / ".config").string());
        env.set("GSETTINGS_BACKEND", "keyfile");
        ASSERT_TRUE(get("org.gnome.system.proxy", "mode").has_value())
            << "the org.gnome.system.proxy schema is not installed";
    }

    std::optional<std::string> get(const std::string& schema, const std::string& key) {
        const auto result = test::runProgram({"gsettings", "get", schema, key});
        if (result.status != 0) {
            return std::nullopt;
        }
        return result.output.substr(0, result.output.find('\n'));
    }
    void set(const std::string& schema, const std::string& key, const std::string& value) {
        ASSERT_EQ(test::runProgram({"gsettings", "set", schema, key, value}).status, 0);
    }

    struct Setting {
        std::string mode, host, port, ignoreHosts;
        bool operator==(const Setting&) const = default;
    };
    Setting current() {
        return {get("org.gnome.system.proxy", "mode").value_or("?"),
                get("org.gnome.system.proxy.socks", "host").value_or("?"),
                get("org.gnome.system.proxy.socks", "port").value_or("?"),
                get("org.gnome.system.proxy", "ignore-hosts").value_or("?")};
    }
    void apply(const Setting& s) {
        set("org.gnome.system.proxy", "mode", s.mode);
        set("org.gnome.system.proxy.socks", "host", s.host);
        set("org.gnome.system.proxy.socks", "port", s.port);
        set("org.gnome.system.proxy", "ignore-hosts", s.ignoreHosts);
    }

    test::TempDir home;
    test::EnvGuard env;
    fs::path memory = home.path() / "system-proxy.json";
};

TEST_F(GnomeProxy, OpenSetsManualSocksProxyAndCloseGivesBackWhatWasThere) {
    const std::string ours =
        "['localhost', '127.0.0.0/8', '10.0.0.0/8', '172.16.0.0/16', '172.17.0.0/16', "
        "'172.18.0.0/16', '172.19.0.0/16', '172.20.0.0/16', '172.21.0.0/16', '172.22.0.0/16', "
        "'172.23.0.0/16', '172.24.0.0/16', '172.25.0.0/16', '172.26.0.0/16', '172.27.0.0/16', "
        "'172.28.0.0/16', '172.29.0.0/16', '172.30.0.0/16', '172.31.0.0/16', '192.168.0.0/16', "
        "'*.baidu.*', '*.qq.*', '*.sina.*', '*.sohu.*', '*.163.*', '*.ifeng.*', "
        "'*.xinhuanet.*', '*.people.*', '*.cctv.*', '*.chinanews.*', '*.toutiao.*', "
        "'*.youku.*', '*.iqiyi.*', '*.bilibili.*', '*.douyin.*']";
    const Setting opened{"'manual'", "'127.0.0.1'", "10802", ours};

    struct Case {
        const char* name;
        std::optional<Setting> user;        // nothing: the schema's defaults
        std::optional<Setting> afterClose;  // nothing: as the user had it
    };
    const Case cases[] = {
        {"no proxy", std::nullopt, Setting{"'none'", "'127.0.0.1'", "10802", ours}},
        {"own manual proxy",
         Setting{"'manual'", "'socks.example'", "1080", "['localhost', 'intranet.example']"},
         std::nullopt},
        {"automatic proxy", Setting{"'auto'", "''", "0", "['localhost', '127.0.0.0/8', '::1']"},
         Setting{"'auto'", "'127.0.0.1'", "10802", ours}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home.path() / ".config");
        if (c.user) {
            apply(*c.user);
        }
        const Setting before = current();

        // Start-up with nothing remembered: the setting is the user's own.
        LinuxProxy(memory).close();
        EXPECT_EQ(current(), before);

        LinuxProxy(memory).open("127.0.0.1", 10802, ProxyClient::write_list);
        EXPECT_EQ(current(), opened);

        // Another instance, as after a crash and a restart: what open found
        // comes from the hidden folder.
        LinuxProxy(memory).close();
        EXPECT_EQ(current(), c.afterClose.value_or(before));
        EXPECT_FALSE(fs::exists(memory));
    }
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
        EXPECT_FALSE(fs::exists(memory));
    }
}

}  // namespace
}  // namespace kestrix
