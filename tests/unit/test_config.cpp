/*
 * Runs the node catalogue's configuration writing against a temporary home and reads back the
 * files it leaves there. Each test first builds a CatalogueFixture for one operating system, which
 * prepares the static Settings and Config that the tests share, and then picks a node through
 * Config::changeNode or Config::setup_nodes. The written file is checked with the openssl command
 * line, so the cipher is not tested against its own code. The later tests make a write or a node
 * record fail and compare files, current node and record with what stood before.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "src/fileTools/FileTool.h"
#include "tests/support/Processes.h"
#include "tests/unit/test_config_support.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using platform::OsKind;
using test::CatalogueFixture;
using test::kDeviceId;
using test::makeNode;
using test::readFile;

// Writes two lower-case digits a byte, high half first, because openssl takes the key after -K as
// hexadecimal text. The byte 0x6b becomes "6b".
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The bytes are read as unsigned char because a signed one above 0x7f would be negative, and
    // its shifted value would index before the digit table.
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0x0f];
    }
    return out;
}

// Deciphers core-cipher text (Base64 lines joined by LF) with the openssl
// command line and drops the zero fill, as the proxy core does.
std::string opensslDecrypt(const std::string& cipherText) {
    test::TempDir dir;
    const fs::path input = dir.path() / "cipher.txt";
    // openssl reads a last line only when a line feed ends it.
    test::writeFile(input, cipherText + "\n");
    // The -a option decodes the Base64 lines before deciphering. The -nopad option matters because
    // the text is filled with zero bytes: openssl would otherwise look for its own padding in the
    // last block and fail.
    const auto result = test::runProgram({"openssl", "enc", "-d", "-aes-128-ecb", "-nopad", "-a",
                                          "-K", hex(test::kTestCoreKey), "-in", input.string()});
    // EXPECT is used since an ASSERT macro returns without a value, which does not compile in a
    // function that returns a string.
    EXPECT_EQ(result.status, 0) << result.output;
    std::string plain = result.output;
    // The fill carries no length, so every zero byte at the end is taken as fill. A plain text
    // that itself ended in a zero byte would come back shorter.
    while (!plain.empty() && plain.back() == '\0') {
        plain.pop_back();
    }
    return plain;
}

std::string withoutCarriageReturns(std::string text) {
    std::erase(text, '\r');
    return text;
}

// The record for node 12 (port given as the text "443") with the geo paths
// under a folder named 测试, in record order; `geo` is how a path's text
// stands in the JSON text.
std::string expectedRecord(const std::string& remoteAddr, const std::string& password,
                           const std::string& geoFolder) {
    // The record is spelled out as text so that a comparison also pins field order, spacing and
    // number types. The arguments go in unescaped: a caller passes them as they must stand inside
    // a JSON string, and a value with a line break would not fit.
    return R"({"run_type": "client", "encryption": true, "secret": "fedcba9876543210", )"
           R"("local_addr": "127.0.0.1", "local_port": 10802, "remote_addr": ")" +
           remoteAddr + R"(", "remote_port": 443, "password": [")" + password +
           R"("], "ssl": {"sni": ""}, "mux": {"enabled": true}, "router": {"enabled": true, )"
           R"("bypass": ["geoip:cn", "geoip:private", "geosite:cn", "geosite:geolocation-cn"], )"
           R"("block": ["geosite:category-ads"], "proxy": ["geosite:geolocation-!cn"], )"
           R"("default_policy": "proxy", "geoip": ")" +
           geoFolder + R"(geoip.dat", "geosite": ")" + geoFolder + R"(geosite.dat"}})";
}

void expectPrivateFileAlone(const fs::path& path) {
    // Compares the whole permission set for equality, so an extra group or other bit fails as
    // surely as a missing owner bit.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Looks through the folder for other names, such as a temporary file that a write did not
    // rename or remove.
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
        const auto name = entry.path().filename().string();
        EXPECT_TRUE(name == "config.json" || name == "settings.json") << "left behind: " << name;
    }
}

TEST(CoreConfig, MacAndLinuxForm_JsonWithTheHostAndDeviceIdEnciphered) {
    for (const OsKind os : {OsKind::Linux, OsKind::Mac}) {
        SCOPED_TRACE(os == OsKind::Mac ? "macOS" : "Linux");
        // The fixture comes first because its constructor runs the settings' setup; the geo paths
        // are then set on top of that state.
        CatalogueFixture fixture(os);
        Settings::GEOIP_PATH = "/Users/测试/Kestrix/mac/geoip.dat";
        Settings::GEO_SITE_PATH = "/Users/测试/Kestrix/mac/geosite.dat";
        ASSERT_TRUE(Config::changeNode(
            std::make_shared<const NodeRecord>(makeNode(12, "Japan", "127.0.1.12", "443"))));

        const std::string text = readFile(Settings::VPN_CONFIG_PATH);
        const json record = json::parse(text);
        const std::string remoteAddr = record["remote_addr"];
        const std::string password = record["password"][0];
        EXPECT_EQ(opensslDecrypt(remoteAddr), "relay-12.kestrix.localhost");
        EXPECT_EQ(opensslDecrypt(password), kDeviceId);
        // The two cipher texts just read are put into the expected text, so this line checks all
        // the rest: the port text "443" has become a number, the folder name stands in plain
        // UTF-8, and one line feed ends the file.
        EXPECT_EQ(text, expectedRecord(remoteAddr, password, "/Users/测试/Kestrix/mac/") + "\n");
        // In this form the record in memory holds the enciphered host and password, just as the
        // file does.
        EXPECT_EQ(Config::config, record);
        expectPrivateFileAlone(Settings::VPN_CONFIG_PATH);
    }
}

TEST(CoreConfig, WindowsForm_WholeFileCipherInCrLfLines) {
    CatalogueFixture fixture(OsKind::Windows);
    Settings::GEOIP_PATH = R"(C:\Users\测试\Kestrix\win\geoip.dat)";
    Settings::GEO_SITE_PATH = R"(C:\Users\测试\Kestrix\win\geosite.dat)";
    ASSERT_TRUE(Config::changeNode(
        std::make_shared<const NodeRecord>(makeNode(12, "Japan", "127.0.1.12", "443"))));

    const std::string file = readFile(Settings::VPN_CONFIG_PATH);
    const std::string text = withoutCarriageReturns(file);
    // Removing the carriage returns shortens the text by their number, which must equal the number
    // of line feeds.
    ASSERT_EQ(file.size() - text.size(),
              static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    EXPECT_EQ(file.find("\n\n"), std::string::npos);
    EXPECT_NE(file.back(), '\n');
    std::size_t lineStart = 0;
    // Every line that a line feed ends must be 76 characters long. With the first line feed at 76,
    // the length is 76 - 0 and the next line starts at 77. What is left after the last line feed
    // is measured below the loop and may be shorter.
    for (std::size_t end; (end = text.find('\n', lineStart)) != std::string::npos;
         lineStart = end + 1) {
        EXPECT_EQ(end - lineStart, 76u);
    }
    EXPECT_LE(text.size() - lineStart, 76u);

    EXPECT_EQ(opensslDecrypt(text), expectedRecord("relay-12.kestrix.localhost", kDeviceId,
                                                   R"(C:\\Users\\\u6d4b\u8bd5\\Kestrix\\win\\)"));
    // The record keeps the plain values: nothing in it is enciphered.
    EXPECT_EQ(Config::config["remote_addr"], "relay-12.kestrix.localhost");
    EXPECT_EQ(Config::config["remote_port"], 443);
    expectPrivateFileAlone(Settings::VPN_CONFIG_PATH);
}

TEST(CoreConfig, MacForm_LongValuesKeepTheirBase64LineBreakEscaped) {
    // The cipher works in 16-byte blocks. 48 bytes fill three, and 48 bytes make 64 Base64
    // characters. 49 bytes are filled up to 64, which make 88 characters and so pass the 76 of one
    // line. 64 bytes also give 88, which shows that a full last block gets no further block of
    // fill.
    const struct {
        std::size_t hostBytes;
        std::size_t cipherChars;
    } cases[] = {{48, 64}, {49, 88}, {64, 88}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hostBytes);
        CatalogueFixture fixture(OsKind::Mac);
        // 17 bytes need two blocks, so the password's cipher text is 32 bytes, or the 44 Base64
        // characters checked at the end of the loop.
        Settings::uuid = "0123456789abcdef0";  // 17 characters
        json node = makeNode(1, "Japan", "127.0.1.1");
        node["host"] = std::string(c.hostBytes, 'h');
        ASSERT_TRUE(Config::changeNode(std::make_shared<const NodeRecord>(node)));

        const std::string text = readFile(Settings::VPN_CONFIG_PATH);
        // One line: the only line feed ends the file.
        EXPECT_EQ(text.find('\n'), text.size() - 1);
        const json record = json::parse(text);
        // Parsing has turned the escaped line break back into a real line feed, so it is counted
        // and subtracted before the Base64 length is compared.
        const std::string remoteAddr = record["remote_addr"];
        const auto lineBreaks = std::count(remoteAddr.begin(), remoteAddr.end(), '\n');
        EXPECT_EQ(remoteAddr.size() - lineBreaks, c.cipherChars);
        EXPECT_EQ(lineBreaks, c.cipherChars > 76 ? 1 : 0);
        if (c.cipherChars > 76) {
            EXPECT_EQ(remoteAddr.find('\n'), 76u);
            // Searches the raw file for a backslash followed by the letter n, the escaped form,
            // which the parsed value no longer shows.
            EXPECT_NE(text.find(remoteAddr.substr(0, 76) + "\\n"), std::string::npos);
        }
        EXPECT_EQ(opensslDecrypt(remoteAddr), node["host"].get<std::string>());
        EXPECT_EQ(record["password"][0].get<std::string>().size(), 44u);
    }
}

// After the first change the record in memory holds cipher text. If the second change enciphered
// such values again, deciphering once would give Base64 instead of the host and device id.
TEST(CoreConfig, MacForm_NodeChangeEnciphersTheNewValuesOnce) {
    CatalogueFixture fixture(OsKind::Mac);
    ASSERT_TRUE(Config::changeNode(
        std::make_shared<const NodeRecord>(makeNode(1, "Japan", "127.0.1.1", 443))));
    ASSERT_TRUE(Config::changeNode(
        std::make_shared<const NodeRecord>(makeNode(2, "Japan", "127.0.1.2", 8443))));

    const json record = json::parse(readFile(Settings::VPN_CONFIG_PATH));
    EXPECT_EQ(opensslDecrypt(record["remote_addr"]), "relay-2.kestrix.localhost");
    EXPECT_EQ(opensslDecrypt(record["password"][0]), kDeviceId);
    EXPECT_EQ(record["remote_port"], 8443);
    EXPECT_EQ(FileTool::loadJson(Settings::VPN_SETTING_PATH.string())["node"], 2);
}

// Lowers the largest file this process may write, so that a write fails
// for root as well; puts the limit back when it goes.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // A write past the size limit raises SIGXFSZ, which ends the process by default. With the
        // signal ignored, the write returns an error that the code under test can handle.
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can
        // raise the soft one again without special rights.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        // The handler returns only after the limit is lifted, so no write in between can meet the
        // limit with the default action in force.
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit saved_{};
    void (*oldHandler_)(int) = nullptr;
};

// Three kinds of failure run in a row on one state: records that cannot be written, a write cut
// short, and the same through a rebuild of the list. The comparisons come after all of them, so
// none may leave a trace.
TEST(CoreConfig, FailedWrite_LeavesFileStoredIdCurrentNodeAndRecordAsTheyWere) {
    for (const OsKind os : {OsKind::Linux, OsKind::Windows}) {
        SCOPED_TRACE(os == OsKind::Windows ? "Windows" : "Linux");
        CatalogueFixture fixture(os);
        // Only node 1 has an answer; the scripted pinger leaves node 2 out of its replies.
        fixture.pinger->answersInMs = {{"127.0.1.1", 10}};
        Config::setup_nodes(
            json{makeNode(1, "Japan", "127.0.1.1"), makeNode(2, "Japan", "127.0.1.2")}, true);
        const NodeRef before = Config::current_node;
        const json recordBefore = Config::config;
        const std::string fileBefore = readFile(Settings::VPN_CONFIG_PATH);
        const std::string settingsBefore = readFile(Settings::VPN_SETTING_PATH);

        json badPort = makeNode(3, "Japan", "127.0.1.3", "four hundred");
        json noHost = makeNode(4, "Japan", "127.0.1.4");
        noHost.erase("host");
        for (const json& node : {badPort, noHost}) {
            EXPECT_THROW(Config::changeNode(std::make_shared<const NodeRecord>(node)),
                         ConfigWriteError);
        }
        {
            // The block bounds the limit's life. It must be gone before the last changeNode of the
            // loop, which has to write a whole record; 64 bytes are far fewer than either form
            // needs.
            const FileSizeLimit limit(64);
            // The exception is caught by hand because its configWritten() is checked as well:
            // false means that the configuration file was not replaced.
            try {
                Config::changeNode(Config::nodes[1]);
                ADD_FAILURE() << "the write should have failed";
            } catch (const ConfigWriteError& e) {
                EXPECT_FALSE(e.configWritten());
            }
            // The same through a rebuild: a stored id that is gone picks node 2.
            Settings::settings["node"] = 99;
            EXPECT_THROW(Config::setup_nodes(json::array({makeNode(2, "Japan", "127.0.1.2")}), true),
                         ConfigWriteError);
            // The test itself put 99 into the settings in memory, so it takes that back here
            // before it goes on.
            Settings::settings["node"] = 1;
        }
        EXPECT_EQ(Config::current_node, before);
        EXPECT_EQ(Config::config, recordBefore);
        EXPECT_EQ(readFile(Settings::VPN_CONFIG_PATH), fileBefore);
        EXPECT_EQ(readFile(Settings::VPN_SETTING_PATH), settingsBefore);

        // Nothing sticks: the next choice writes normally.
        EXPECT_TRUE(Config::changeNode(
            std::make_shared<const NodeRecord>(makeNode(2, "Japan", "127.0.1.2"))));
        EXPECT_EQ(FileTool::loadJson(Settings::VPN_SETTING_PATH.string())["node"], 2);
    }
}

TEST(CoreConfig, FailedSettingsWrite_KeepsTheWrittenNodeCurrentAndSaysSo) {
    CatalogueFixture fixture(OsKind::Linux);
    ASSERT_TRUE(
        Config::changeNode(std::make_shared<const NodeRecord>(makeNode(1, "Japan", "127.0.1.1"))));
    // The folder "missing" is not created, so settings.json cannot be written there, while the
    // path of the configuration file still works. This splits the two writes: the first succeeds
    // and the second fails.
    Settings::VPN_SETTING_PATH = fixture.settings().home() / "missing" / "settings.json";

    const auto next = std::make_shared<const NodeRecord>(makeNode(2, "Japan", "127.0.1.2"));
    try {
        Config::changeNode(next);
        ADD_FAILURE() << "the settings write should have failed";
    } catch (const ConfigWriteError& e) {
        EXPECT_TRUE(e.configWritten());
    }
    // The new node stays current because the file already names it; going back to node 1 would
    // make memory and file disagree.
    EXPECT_EQ(Config::current_node, next);
    const json record = json::parse(readFile(Settings::VPN_CONFIG_PATH));
    EXPECT_EQ(opensslDecrypt(record["remote_addr"]), "relay-2.kestrix.localhost");
}

// A port the core cannot listen to or reach is never written: choosing such a
// node fails with a message that says why, and the edges of the range pass.
TEST(CoreConfig, NodePortOutsideOneTo65535_IsNeverWrittenAndSaysWhy) {
    CatalogueFixture fixture(OsKind::Linux);
    fixture.pinger->answersInMs = {{"127.0.1.1", 10}};
    Config::setup_nodes(json::array({makeNode(1, "Japan", "127.0.1.1")}), true);
    const std::string fileBefore = readFile(Settings::VPN_CONFIG_PATH);
    // Covers both sides of the range, a negative number, a fraction, null, and numbers given as
    // text. The twenty nines do not fit a 64-bit integer, so the failed conversion has to end in
    // the same message as a port that is merely too large.
    for (const json& port : {json(0), json(65536), json(-443), json("70000"), json(443.5),
                             json("99999999999999999999"), json(nullptr)}) {
        SCOPED_TRACE(port.dump());
        json node = makeNode(2, "Japan", "127.0.1.2");
        node["port"] = port;
        try {
            Config::changeNode(std::make_shared<const NodeRecord>(node));
            ADD_FAILURE() << "a node with this port was accepted";
        } catch (const ConfigWriteError& e) {
            EXPECT_FALSE(e.configWritten());
            EXPECT_NE(std::string(e.what()).find("is not a whole number from 1 to 65535"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_EQ(readFile(Settings::VPN_CONFIG_PATH), fileBefore);
    }
    int id = 3;
    // The lowest port goes in as a number and the highest as text. Both must be read back as JSON
    // numbers, since a JSON text "65535" does not compare equal to 65535.
    for (const json& port : {json(1), json("65535")}) {
        json node = makeNode(id++, "Japan", "127.0.1.3");
        node["port"] = port;
        EXPECT_TRUE(Config::changeNode(std::make_shared<const NodeRecord>(node)));
        EXPECT_EQ(FileTool::loadJson(Settings::VPN_CONFIG_PATH.string())["remote_port"],
                  port.is_string() ? 65535 : 1);
    }
}

}  // namespace
}  // namespace kestrix
