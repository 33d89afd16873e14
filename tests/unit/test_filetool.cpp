/*
 * Exercises JSON text output and the file helpers around it: plain JSON files, encrypted session
 * files, deletion and QR code images. Tests write through one side and check the other, either as
 * raw bytes on disk or through the matching loader. The fixture takes the platform as an argument
 * and must be set up before its hidden folder is used, which lets the Windows line breaks be
 * checked on other systems. Session files depend on a process-wide common key, so a test that
 * changes it puts it back before going on.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/crypt/Aescrypt.h"
#include "src/crypt/Base64.h"
#include "src/fileTools/FileTool.h"
#include "src/fileTools/JsonText.h"
#include "tests/support/Processes.h"
#include "tests/support/TempHome.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using platform::OsKind;
using test::readFile;
using test::SettingsFixture;
using test::writeFile;

struct PlatformCase {
    const char* name;
    OsKind os;
    std::string lineBreak;
};

// The order counts: the session round trip picks its platforms by index, 0 for LF and 2 for CR LF.
const PlatformCase kPlatforms[] = {
    {"Linux", OsKind::Linux, "\n"},
    {"macOS", OsKind::Mac, "\n"},
    {"Windows", OsKind::Windows, "\r\n"},
};

// The password is not ASCII, so a round trip also passes through the escapes of the stored text.
const json kEmailSession = {
    {"uid", 5}, {"email", "someone@example.com"}, {"password", "中文-pass"}};

// The session JSON is ASCII with lower-case escapes; the cipher's peers and
// earlier installations read exactly this text.
const std::string kEmailSessionText =
    R"({"uid": 5, "email": "someone@example.com", "password": "\u4e2d\u6587-pass"})";

TEST(JsonText, Dump_OneLineWithBlankSeparatorsInRecordOrder) {
    // nlohmann's own compact dump puts no blank after a colon or comma, so whole texts are
    // compared. Keys keep insertion order, "z" before "a". Beyond the BMP, U+1F600 less 0x10000 is
    // 0xF600: its upper ten bits, 0x3D, give d83d and its lower ten, 0x200, give de00.
    const struct {
        const char* name;
        json value;
        jsontext::Chars chars;
        std::string expected;
    } cases[] = {
        {"nested containers in record order",
         json::parse(R"({"z": 1, "a": [1, {"b": null, "c": true}], "d": {}, "e": [], "f": 1.5})"),
         jsontext::Chars::Utf8,
         R"({"z": 1, "a": [1, {"b": null, "c": true}], "d": {}, "e": [], "f": 1.5})"},
        {"non-ASCII as itself", json{{"name", "中文"}}, jsontext::Chars::Utf8,
         "{\"name\": \"中文\"}"},
        {"non-ASCII as lower-case escapes", json{{"name", "中文"}}, jsontext::Chars::Ascii,
         R"({"name": "\u4e2d\u6587"})"},
        {"beyond the BMP as a surrogate pair", json{{"e", "\xF0\x9F\x98\x80"}},
         jsontext::Chars::Ascii, R"({"e": "\ud83d\ude00"})"},
        {"keys escaped too", json{{"键", json::array({"é"})}}, jsontext::Chars::Ascii,
         R"({"\u952e": ["\u00e9"]})"},
        {"quotes and control characters escaped", json{{"p", "a\"b\\c\nd"}}, jsontext::Chars::Ascii,
         R"({"p": "a\"b\\c\nd"})"},
        {"top-level array", json::array({1, "x", json::array()}), jsontext::Chars::Utf8,
         R"([1, "x", []])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jsontext::dump(c.value, c.chars), c.expected);
    }
}

TEST(JsonText, Dump_InvalidUtf8Throws) {
    // 0xC3 opens a two-byte UTF-8 sequence, but the bracket after it is not a continuation byte.
    const json value = {{"bad", "ab\xC3("}};
    EXPECT_ANY_THROW(jsontext::dump(value, jsontext::Chars::Utf8));
    EXPECT_ANY_THROW(jsontext::dump(value, jsontext::Chars::Ascii));
}

TEST(FileTool, SaveJson_OneLineUtf8WithPlatformLineBreak) {
    for (const auto& p : kPlatforms) {
        SCOPED_TRACE(p.name);
        SettingsFixture fixture(p.os);
        fixture.setup();
        const auto file = fixture.hiddenFolder() / "record.json";
        const std::string path = file.string();

        FileTool::saveJson({{"language", 2}, {"node", 17}}, path);
        // The line break at the end is added by saveJson; the dumped text has none.
        EXPECT_EQ(readFile(file), R"({"language": 2, "node": 17})" + p.lineBreak);

        // nlohmann makes an object of a brace list whose elements are all pairs starting with a
        // string, so the outer list is an object and {1, 2} an array.
        const json unicode = {{"name", "中文"}, {"list", {1, 2}}};
        FileTool::saveJson(unicode, path);
        EXPECT_EQ(readFile(file), "{\"name\": \"中文\", \"list\": [1, 2]}" + p.lineBreak);
        EXPECT_EQ(FileTool::loadJson(path), unicode);
    }
}

TEST(FileTool, Write_EveryLfBecomesPlatformLineBreakAndNothingIsAdded) {
    for (const auto& p : kPlatforms) {
        SCOPED_TRACE(p.name);
        SettingsFixture fixture(p.os);
        fixture.setup();
        const auto file = fixture.hiddenFolder() / "config.json";
        const std::string path = file.string();

        // 18 bytes with three line feeds: 18 again on Linux and macOS, 21 on Windows. The empty
        // line must keep both of its breaks, and "last" must not gain one.
        FileTool::write("first\nsecond\n\nlast", path);
        EXPECT_EQ(readFile(file),
                  "first" + p.lineBreak + "second" + p.lineBreak + p.lineBreak + "last");
        // Writing nothing still replaces the earlier content.
        FileTool::write("", path);
        EXPECT_EQ(readFile(file), "");
    }
}

TEST(FileTool, LoadJson_MissingIsEmptyCrLfIsReadUnparsableThrows) {
    SettingsFixture fixture(OsKind::Linux);
    fixture.setup();
    const auto folder = fixture.hiddenFolder();

    EXPECT_EQ(FileTool::loadJson((folder / "missing.json").string()), json::object());

    // The carriage returns stand between tokens, where JSON allows them as white space, so no
    // conversion is needed before parsing.
    writeFile(folder / "crlf.json", "{\"a\": \"x\",\r\n \"b\": [1]}\r\n");
    EXPECT_EQ(FileTool::loadJson((folder / "crlf.json").string()),
              json({{"a", "x"}, {"b", json::array({1})}}));

    writeFile(folder / "broken.json", "{\"a\": ");
    EXPECT_ANY_THROW(FileTool::loadJson((folder / "broken.json").string()));
}

TEST(FileTool, SessionFile_RoundTripsAsCipherTextWithPlatformLineBreaks) {
    // macOS is left out because it shares its line break with Linux.
    for (const auto& p : {kPlatforms[0], kPlatforms[2]}) {
        SCOPED_TRACE(p.name);
        SettingsFixture fixture(p.os);
        fixture.setup();
        const auto file = fixture.hiddenFolder() / "session.json";
        const std::string path = file.string();

        FileTool::save_session(kEmailSession, path);
        const std::string stored = readFile(file);

        // 75 bytes of JSON: five blocks, 108 Base64 characters in two lines.
        EXPECT_EQ(stored.size(), 108 + p.lineBreak.size());
        EXPECT_NE(stored.find(p.lineBreak), std::string::npos);
        EXPECT_NE(stored.back(), '\n');
        if (p.lineBreak == "\r\n") {
            // Looks at each line feed by itself, since the search above is satisfied by a single
            // correct pair.
            for (std::size_t i = stored.find('\n'); i != std::string::npos;
                 i = stored.find('\n', i + 1)) {
                EXPECT_EQ(stored[i - 1], '\r') << "bare LF at " << i;
            }
        }
        // Decrypts the raw file text, line breaks included, without load_session, so an error made
        // alike in saving and loading would still show.
        EXPECT_EQ(Aescrypt(test::kTestCommonKey).aesdecrypt(stored), kEmailSessionText);

        const json loaded = FileTool::load_session(path);
        EXPECT_EQ(loaded, kEmailSession);
        EXPECT_EQ(loaded.begin().key(), "uid");
    }
}

TEST(FileTool, SessionFile_PlainJsonIsReadWhenNotBase64AndEmptyOrMissingIsEmptyRecord) {
    SettingsFixture fixture(OsKind::Linux);
    fixture.setup();
    const struct {
        const char* name;
        // nullopt stands for no file and "" for a file without bytes; both must load as an empty
        // record.
        std::optional<std::string> content;
        json expected;
    } cases[] = {
        {"plain JSON", R"({"uid": 123})", {{"uid", 123}}},
        {"plain JSON with CR LF",
         "{\"uid\": 123,\r\n\"email\": \"a@b.c\"}\r\n",
         {{"uid", 123}, {"email", "a@b.c"}}},
        {"empty file", "", json::object()},
        {"missing file", std::nullopt, json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = fixture.hiddenFolder() / "session.json";
        // Removes the previous case's file, or the missing-file case would read it. Removing a
        // path that does not exist is not an error.
        fs::remove(path);
        if (c.content) {
            writeFile(path, *c.content);
        }
        EXPECT_EQ(FileTool::load_session(path.string()), c.expected);
    }
}

TEST(FileTool, SessionFile_FailuresOtherThanInvalidBase64Throw) {
    SettingsFixture fixture(OsKind::Linux);
    fixture.setup();
    const auto path = fixture.hiddenFolder() / "session.json";

    // The key is shared by the whole process. It is put back before loading, so the file no longer
    // matches it, and before the table below encrypts its text, so that case fails at the JSON and
    // not at the cipher.
    Aescrypt::setCommonKey("another-key-4567");
    FileTool::save_session(kEmailSession, path.string());
    Aescrypt::setCommonKey(test::kTestCommonKey);
    EXPECT_ANY_THROW(FileTool::load_session(path.string())) << "written with another key";

    // "hello" has five characters, which is not whole Base64, so it is tried as JSON and fails
    // there. "1234" decodes to 3 bytes, which is no whole cipher block; it must throw although it
    // would parse as a number, so valid Base64 rules out the fallback to plain JSON.
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"neither Base64 nor JSON", "hello"},
        {"Base64 of 3 bytes that is also JSON", "1234"},
        {"cipher text of something that is not JSON", Aescrypt().aesencrypt("not json")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, c.content);
        EXPECT_ANY_THROW(FileTool::load_session(path.string()));
    }
}

TEST(FileTool, SessionFile_IsReadableByTheUserOnly) {
    SettingsFixture fixture(OsKind::Linux);
    fixture.setup();
    const auto path = fixture.hiddenFolder() / "session.json";
    FileTool::save_session({{"uid", 5}}, path.string());

    // Asks for the real system and not the fixture's, because the modes come from the file system
    // the test runs on.
    if (platform::currentOs() == OsKind::Windows) {
        GTEST_SKIP() << "Windows has no Unix file modes";
    }
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(FileTool, DeleteFile_IgnoresEmptyAndMissingPathsAndRemovesExistingFile) {
    test::TempDir dir;
    const auto path = dir.path() / "code.json";

    // Neither call has anything to delete: the first has no path, and the second names a file that
    // is not written until below.
    EXPECT_NO_THROW(FileTool::deleteFile(""));
    EXPECT_NO_THROW(FileTool::deleteFile(path.string()));

    writeFile(path, "{}");
    FileTool::deleteFile(path.string());
    EXPECT_FALSE(fs::exists(path));
}

// The phone app reads the image off the screen after the login window has
// scaled it to 200 x 200, so the payload must survive that, line feed and all.
TEST(FileTool, SaveQrcode_PayloadReadsBackExactlyAfterScalingTo200) {
    // Checked first, so a machine without these programs skips the test instead of failing it.
    if (!test::programExists("convert") || !test::programExists("zbarimg")) {
        GTEST_SKIP() << "convert (ImageMagick) or zbarimg is not installed";
    }
    SettingsFixture fixture(OsKind::Linux);
    fixture.setup();
    const auto png = fixture.hiddenFolder() / "code.png";
    const auto scaled = fixture.hiddenFolder() / "scaled.png";

    const std::string payload =
        Aescrypt().aesencrypt(jsontext::dump({{"code", "a1b2c3d4"},
                                              {"uuid", "00:1a:2b:3c:4d:5e"},
                                              {"package_id", "com.larkhaven.linux"}},
                                             jsontext::Chars::Ascii));
    // The payload needs a line feed inside, or reading it back would not show that one survives.
    ASSERT_NE(payload.find('\n'), std::string::npos);

    // An image already at the path must be replaced.
    writeFile(png, "an older image");
    FileTool::saveQrcode(payload, png.string());

    // Square, light in the corner, and the dark symbol centred with a light
    // quiet zone on every side: "%@" is the box that trimming would keep.
    const auto layout =
        test::runProgram({"convert", png.string(), "-format", "%w %h %[pixel:p{0,0}] %@", "info:"});
    ASSERT_EQ(layout.status, 0) << layout.output;
    int width = 0, height = 0, boxWidth = 0, boxHeight = 0, left = 0, top = 0;
    char corner[32] = {};
    // %31s leaves room for the terminator in corner. For example, "290 290 gray(255)
    // 210x210+40+40" fills all seven values, and the right margin is then 290 - 40 - 210 = 40,
    // equal to the left.
    ASSERT_EQ(std::sscanf(layout.output.c_str(), "%d %d %31s %dx%d+%d+%d", &width, &height, corner,
                          &boxWidth, &boxHeight, &left, &top),
              7)
        << layout.output;
    EXPECT_EQ(width, height);
    EXPECT_STREQ(corner, "gray(255)");
    EXPECT_GT(left, 0);
    EXPECT_EQ(top, left);
    EXPECT_EQ(width - left - boxWidth, left);
    EXPECT_EQ(height - top - boxHeight, top);

    const auto resize =
        test::runProgram({"convert", png.string(), "-resize", "200x200", scaled.string()});
    ASSERT_EQ(resize.status, 0) << resize.output;

    // Standard error shares the captured output, so zbarimg's D-Bus complaints
    // on a machine without a system bus must be switched off.
    std::vector<std::string> zbarimg = {"zbarimg", "--raw", "-q", scaled.string()};
    // The switch is passed only if the installed zbarimg lists it in its help, and it goes right
    // after the program name.
    if (test::runProgram({"zbarimg", "--help"}).output.find("--nodbus") != std::string::npos) {
        zbarimg.insert(zbarimg.begin() + 1, "--nodbus");
    }
    const auto read = test::runProgram(zbarimg);
    ASSERT_EQ(read.status, 0) << read.output;
    ASSERT_FALSE(read.output.empty());
    ASSERT_EQ(read.output.back(), '\n');
    // zbarimg ends its output with a line feed of its own. Exactly one is taken off, so those
    // inside the payload are still compared.
    EXPECT_EQ(read.output.substr(0, read.output.size() - 1), payload);
}

}  // namespace
}  // namespace kestrix
