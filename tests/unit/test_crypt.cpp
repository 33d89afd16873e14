/*
 * Checks the AES text cipher and its Base64 layer against fixed vectors, round trips and, where
 * the command is installed, openssl itself. Encryption is followed from zero fill through ECB
 * blocks to Base64 lines; decryption runs the other way and ends with NUL trimming and a UTF-8
 * check. The Base64 tests pin the encoder's line layout and the decoder's leniency separately, so
 * a failure there helps explain one in the cipher tests. Most cipher tests pass their key
 * explicitly, while the default-key test sets shared keys before using them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/crypt/Aescrypt.h"
#include "src/crypt/Base64.h"
#include "tests/support/Processes.h"
#include "tests/support/TempHome.h"

namespace kestrix {
namespace {

using test::kTestCommonKey;
using test::kTestCoreKey;

// Iterating as unsigned char matters: where char is signed, a byte such as 0xC3 would be negative
// and its shifted value would index before the digits. Here it gives 12 and 3, hence "c3".
std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0f];
    }
    return hex;
}

// Returns the length of each line without its newline. Empty text yields an empty list rather than
// one zero, while a trailing newline adds a final 0: "ab\n" gives {2, 0}, so an unwanted break at
// the end shows up in the comparison.
std::vector<std::size_t> lineLengths(const std::string& text) {
    std::vector<std::size_t> lengths;
    if (text.empty()) {
        return lengths;
    }
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find('\n', start);
        lengths.push_back((end == std::string::npos ? text.size() : end) - start);
        if (end == std::string::npos) {
            return lengths;
        }
        start = end + 1;
    }
}

// The cipher must match AES-ECB without padding over the zero-filled text, as
// openssl computes it, and lay its Base64 out in 76-character lines.
TEST(Aescrypt, Encrypt_MatchesOpensslEcbOverZeroFilledTextIn76CharLines) {
    if (!test::programExists("openssl")) {
        GTEST_SKIP() << "the openssl command is not on this machine";
    }
    struct Case {
        const char* name;
        std::string key;
        const char* opensslCipher;
        std::string text;
        std::vector<std::size_t> lines;
    };
    // Line lengths follow from the filled size: 49 bytes fill to 64, which Base64 turns into 22
    // groups or 88 characters, split 76 + 12. The 20-byte key fills to 32 bytes, which selects
    // AES-256.
    const std::vector<Case> cases = {
        {"empty text", kTestCommonKey, "-aes-128-ecb", "", {}},
        {"16 bytes, one block", kTestCommonKey, "-aes-128-ecb", "0123456789ABCDEF", {24}},
        {"49 bytes, four blocks", kTestCommonKey, "-aes-128-ecb", std::string(49, 'x'), {76, 12}},
        {"two CJK characters, 6 bytes", kTestCommonKey, "-aes-128-ecb", "中文", {24}},
        {"20-byte key zero-filled to AES-256",
         "a key of twenty byte",
         "-aes-256-ecb",
         "{\"uid\": 5}",
         {24}},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ours = Aescrypt(c.key).aesencrypt(c.text);
        EXPECT_EQ(lineLengths(ours), c.lines);
        EXPECT_EQ(Aescrypt(c.key).aesdecrypt(ours), c.text);
        // Empty text produces no blocks at all, so there is nothing to compare with openssl.
        if (c.text.empty()) {
            EXPECT_EQ(ours, "");
            continue;
        }
        const auto in = dir.path() / "plain.bin";
        const auto out = dir.path() / "cipher.bin";
        // With -nopad openssl accepts only whole blocks, so the plaintext is zero-filled before it
        // is written. The key gets the same fill below, since -K must describe the full 16 or 32
        // bytes.
        test::writeFile(in, Aescrypt::add_16(c.text));
        const auto run = test::runProgram({"openssl", "enc", c.opensslCipher, "-nopad", "-K",
                                           toHex(Aescrypt::add_16(c.key)), "-in", in.string(),
                                           "-out", out.string()});
        ASSERT_EQ(run.status, 0) << run.output;
        // openssl writes raw bytes here, so our text is decoded before comparing; the line layout
        // was already checked above.
        EXPECT_EQ(test::readFile(out), base64::decodeLenient(ours));
    }
}

TEST(Aescrypt, Key_OneTo32BytesAcceptedOtherLengthsRejected) {
    for (const std::size_t length : {1, 16, 17, 32}) {
        SCOPED_TRACE(length);
        EXPECT_NO_THROW(Aescrypt(std::string(length, 'k')));
    }
    // 48 is a multiple of 16 and still rejected: the limit is the longest AES key, 32 bytes, not
    // block alignment.
    for (const std::size_t length : {0, 33, 48}) {
        SCOPED_TRACE(length);
        EXPECT_THROW(Aescrypt(std::string(length, 'k')), CipherError);
    }
}

// Fill is counted in bytes, not characters: the two CJK characters take 6 bytes and get 10 NULs.
// Unlike PKCS#7, a text that already ends on a block boundary gains no extra block.
TEST(Aescrypt, AddSixteen_ZeroFillsUtf8BytesToBlockMultiple) {
    EXPECT_EQ(Aescrypt::add_16(""), "");
    EXPECT_EQ(Aescrypt::add_16("中文"), "中文" + std::string(10, '\0'));
    EXPECT_EQ(Aescrypt::add_16(std::string(16, 'a')), std::string(16, 'a'));
    EXPECT_EQ(Aescrypt::add_16(std::string(17, 'a')), std::string(17, 'a') + std::string(15, '\0'));
}

TEST(Aescrypt, DefaultKeyIsCommonKeyAndCoreCipherUsesCoreKey) {
    // Both keys must be set before the argument-less constructors below use them. They are not
    // restored afterwards, so a later test should not assume they are unset.
    Aescrypt::setCommonKey(kTestCommonKey);
    createCoreCipher(kTestCoreKey);
    const std::string text = "{\"uid\": 5}";
    EXPECT_EQ(Aescrypt().aesencrypt(text), Aescrypt(kTestCommonKey).aesencrypt(text));
    EXPECT_EQ(AES_ECB_TROJAN().aesencrypt(text), Aescrypt(kTestCoreKey).aesencrypt(text));
    // Guards the two checks above: if both test keys were equal, they would pass even with the
    // ciphers sharing one key.
    EXPECT_NE(AES_ECB_TROJAN().aesencrypt(text), Aescrypt().aesencrypt(text));
}

TEST(Aescrypt, Decrypt_AcceptsLfCrLfAndNoLineBreaks) {
    const Aescrypt cipher(kTestCommonKey);
    const std::string text(49, 'x');
    const std::string withLf = cipher.aesencrypt(text);
    // The variants differ only if the ciphertext really has a break; 49 bytes encode to 88
    // characters, enough for one.
    ASSERT_NE(withLf.find('\n'), std::string::npos);

    std::string withCrLf;
    std::string withoutBreaks;
    for (const char c : withLf) {
        if (c == '\n') {
            withCrLf += "\r\n";
        } else {
            withCrLf += c;
            withoutBreaks += c;
        }
    }
    for (const auto& variant : {withLf, withCrLf, withoutBreaks, withCrLf + "\r\n"}) {
        SCOPED_TRACE(variant);
        EXPECT_EQ(cipher.aesdecrypt(variant), text);
    }
    EXPECT_EQ(cipher.aesdecrypt(""), "");
}

// Zero fill cannot be told apart from NULs that belonged to the text, so a round trip loses NULs
// at either end. Inner ones survive, and a text of NULs alone comes back empty.
TEST(Aescrypt, Decrypt_TrimsNulsAtBothEndsOnly) {
    const Aescrypt cipher(kTestCommonKey);
    // NUL-bearing rows pass an explicit length, because a string built from a bare literal would
    // stop at the first NUL.
    const struct {
        std::string plain;
        std::string expected;
    } cases[] = {
        {std::string("\0\0abc", 5), "abc"},
        {std::string("abc\0\0\0", 6), "abc"},
        {std::string("\0a\0b\0", 5), std::string("a\0b", 3)},
        {std::string(16, '\0'), ""},
        {"\xF0\x9F\x98\x80 中 é", "\xF0\x9F\x98\x80 中 é"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toHex(c.plain));
        EXPECT_EQ(cipher.aesdecrypt(cipher.aesencrypt(c.plain)), c.expected);
    }
}

// Only the Base64 failure is an InvalidBase64Error: reading a plain-JSON
// session relies on telling it apart from the other cipher failures.
TEST(Aescrypt, Decrypt_RejectsBadBase64BadByteCountAndBadUtf8) {
    const Aescrypt cipher(kTestCommonKey);
    const std::string oneBlock = cipher.aesencrypt("0123456789ABCDEF");
    // One block is 16 bytes, five groups of three plus one byte, hence two pads. The first two
    // rows below depend on this: dropping one character leaves a single pad, dropping three leaves
    // a lone data character.
    ASSERT_EQ(oneBlock.substr(oneBlock.size() - 2), "==");

    // The 15- and 17-byte rows are valid Base64 but not whole blocks. The later rows are encrypted
    // properly, so they pass both of those stages and fail only when the decrypted bytes are
    // checked as UTF-8.
    const struct {
        const char* name;
        std::string cipherText;
        bool invalidBase64;
    } cases[] = {
        {"last group lacks one pad", oneBlock.substr(0, oneBlock.size() - 1), true},
        {"last group lacks a character", oneBlock.substr(0, oneBlock.size() - 3), true},
        {"15 bytes", base64::encodeMime(std::string(15, 'b')), false},
        {"17 bytes", base64::encodeMime(std::string(17, 'b')), false},
        {"stray continuation byte", cipher.aesencrypt("ok\x80"), false},
        {"lead byte without continuation", cipher.aesencrypt("\xC3("), false},
        {"overlong slash", cipher.aesencrypt("\xC0\xAF"), false},
        {"UTF-16 surrogate", cipher.aesencrypt("\xED\xA0\x80"), false},
        {"beyond U+10FFFF", cipher.aesencrypt("\xF4\x90\x80\x80"), false},
        {"sequence cut by the zero fill", cipher.aesencrypt("abc\xE4\xB8"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            cipher.aesdecrypt(c.cipherText);
            ADD_FAILURE() << "no error";
        } catch (const InvalidBase64Error&) {
            EXPECT_TRUE(c.invalidBase64);
        } catch (const CipherError&) {
            EXPECT_FALSE(c.invalidBase64);
        }
    }
}

TEST(Base64, Encode_StandardAlphabetAndPadding) {
    const struct {
        std::string bytes;
        const char* text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF", "+/8="},
        {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64::encodeMime(c.bytes), c.text);
    }
}

// 57 bytes make exactly 76 characters, so the byte counts sit on and just past each line boundary.
// A full last line must not be followed by a break.
TEST(Base64, Encode_BreaksEvery76CharsWithNoBreakAtEnd) {
    const struct {
        std::size_t bytes;
        std::vector<std::size_t> lines;
    } cases[] = {
        {57, {76}},
        {58, {76, 4}},
        {114, {76, 76}},
        {115, {76, 76, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::string encoded = base64::encodeMime(std::string(c.bytes, '\x5a'));
        EXPECT_EQ(lineLengths(encoded), c.lines);
        EXPECT_NE(encoded.back(), '\n');
    }
}

TEST(Base64, Decode_RoundTripsEveryByteValue) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes += static_cast<char>(i);
    }
    // 256, 255 and 254 bytes leave remainders of 1, 0 and 2 modulo 3, covering each form of final
    // group: two pads, none and one.
    for (std::size_t length : {bytes.size(), bytes.size() - 1, bytes.size() - 2}) {
        const std::string part = bytes.substr(0, length);
        EXPECT_EQ(base64::decodeLenient(base64::encodeMime(part)), part);
    }
}

TEST(Base64, Decode_SkipsJunkFollowsPadRulesRejectsIncompleteGroup) {
    // A pad counts only once a group holds two data characters, and decoding stops when the pads
    // complete it. In "QQ=Q=" the single pad is not enough, so the third Q joins the group and the
    // last pad closes it, giving 0x41 0x04.
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } decoded[] = {
        {"plain group", "QUJD", "ABC"},
        {"CR, LF, blanks and punctuation skipped", "Q*U J!\r\nD\n", "ABC"},
        {"non-ASCII bytes skipped", "QU\xC3\xA9JD", "ABC"},
        {"\"=\" before any data character skipped", "=QUJD", "ABC"},
        {"\"=\" after one data character skipped", "Q=UJD", "ABC"},
        {"only pads", "====", ""},
        {"nothing", "", ""},
        {"two data characters and two pads", "QQ==", "A"},
        {"three data characters and one pad", "QUI=", "AB"},
        {"data after completing pads ignored", "QQ==QUJD", "A"},
        {"junk after completing pad ignored", "QUI=x=y", "AB"},
        {"data after a partial pad run continues the group", "QQ=Q=", "A\x04"},
    };
    for (const auto& c : decoded) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base64::decodeLenient(c.text), c.expected);
    }

    // Input that ends inside a group is an error, even after good groups. In "QU=JDQQ=" the first
    // pad is dropped when J continues the group; were it still counted, the final single pad would
    // wrongly complete "QQ".
    const struct {
        const char* name;
        std::string text;
    } invalid[] = {
        {"one data character", "Q"},
        {"two data characters", "QQ"},
        {"three data characters", "QUI"},
        {"two data characters and one pad", "QQ="},
        {"one data character after a full group", "QUJDQ"},
        {"one data character then three pads", "Q==="},
        {"pad count restarts after a data character", "QU=JDQQ="},
    };
    for (const auto& c : invalid) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(base64::decodeLenient(c.text), InvalidBase64Error);
    }
}

}  // namespace
}  // namespace kestrix
