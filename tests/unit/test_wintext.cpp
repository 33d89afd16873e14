/*
 * Checks the text helpers by exact comparison, with no child process started. One test joins
 * argument lists into a command line, and the other two convert between UTF-8 and UTF-16,
 * malformed input included.
 */
#include <gtest/gtest.h>

#include "src/platform/WinText.h"

namespace kestrix {
namespace {

TEST(WinCommandLine, EachArgumentSurvivesTheWindowsSplitRules) {
    struct Case {
        std::vector<std::string> argv;
        std::string line;
    };
    // An argument is quoted only if it is empty or holds a blank, tab or quote. In x\"y the
    // backslash is doubled and the quote gets its own, which makes three.
    const Case cases[] = {
        {{R"(C:\Program Files\Kestrix\kestrix.exe)", "-config",
          R"(C:\Users\A B\.Kestrix\config.json)"},
         R"("C:\Program Files\Kestrix\kestrix.exe" -config "C:\Users\A B\.Kestrix\config.json")"},
        {{"git", "config", "--global", "--unset", "http.proxy"},
         "git config --global --unset http.proxy"},
        {{"a", ""}, R"(a "")"},
        // Backslashes are literal except before a quote, and before the
        // closing quote that quoting adds.
        {{"a", R"(say "hi")"}, R"(a "say \"hi\"")"},
        {{"a", R"(x\"y)"}, R"(a "x\\\"y")"},
        {{"a", R"(C:\dir with blank\)"}, R"(a "C:\dir with blank\\")"},
        {{"a", R"(C:\plain\)"}, R"(a C:\plain\)"},
        {{"a", "tab\there"}, "a \"tab\there\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(win::commandLine(c.argv), c.line);
    }
}

TEST(WinCommandLine, Utf8BecomesUtf16WithSurrogatesAndReplacementForBadBytes) {
    EXPECT_EQ(win::toUtf16("127.0.0.1:10802"), u"127.0.0.1:10802");
    EXPECT_EQ(win::toUtf16("用户 é"), u"用户 é");
    EXPECT_EQ(win::toUtf16("\xF0\x9F\x98\x80"), u"\U0001F600");
    // The literal is split because \xFFb would read as one hex escape. The cut-off sequence E4 B8
    // yields two replacements, one per byte.
    EXPECT_EQ(win::toUtf16("a\xFF"
                           "b\xE4\xB8"),
              u"a\uFFFDb\uFFFD\uFFFD");
    EXPECT_EQ(win::toUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong "/"
}

TEST(WinCommandLine, Utf16BecomesUtf8AndBackUnchanged) {
    for (const std::string text :
         {"", "127.0.0.1:10802", "C:\\Users\\张伟\\.Kestrix", "é\U0001F600"}) {
        EXPECT_EQ(win::narrow(win::widen(text)), text);
    }
    // Checks narrow() alone, since a round trip would miss errors that cancel out.
    EXPECT_EQ(win::narrow(L"\x5f20\x4f1f"), "张伟");
    // An unpaired surrogate, lead or trail, is not UTF-16 text.
    EXPECT_EQ(win::narrow(std::wstring{wchar_t(0xD800), L'a', wchar_t(0xDC00)}), "\uFFFDa\uFFFD");
}

}  // namespace
}  // namespace kestrix
