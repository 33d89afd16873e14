// The proxy core's parts that are pure functions over bytes: the trojan
// protocol, the SOCKS5 and HTTP-proxy requests, the configuration file in
// both forms, the geo data and the routing decision.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "core/CoreConfig.h"
#include "core/DeployLocation.h"
#include "core/GeoIp.h"
#include "core/GeoSite.h"
#include "core/HttpBody.h"
#include "core/HttpProxyRequest.h"
#include "core/RelayHealth.h"
#include "core/Router.h"
#include "core/Socks5.h"
#include "core/TrojanWire.h"
#include "src/fileTools/JsonText.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ProtoWriter.h"
#include "tests/support/TempHome.h"

namespace kestrix::core {
namespace {

using namespace std::string_literals;

// Reads in binary mode so that the bytes of a .dat file arrive unchanged. A file that cannot be
// opened gives an empty string, not an error, so the failure shows up later in whatever uses the
// text.
std::string readSource(const std::string& relative) {
    std::ifstream in(std::string(test::paths::sourceDir) + "/" + relative, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The bytes as core/README.md gives them.
TEST(TrojanWire, Request_EncodesEachAddressTypeByteForByte) {
    // SHA-224 of "abc", the standard's own example.
    const std::string hash = trojan::passwordHash("abc");
    // The protocol carries the hash as 56 lower-case hexadecimal digits and not as 28 raw bytes,
    // which is why the requests below begin with this text.
    EXPECT_EQ(hash, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
    // The type byte is 1 for IPv4, 3 for a host name and 4 for IPv6; a name also has a length
    // byte, here 0x0c for 12 characters. The literal is split after \x0c because the "e" of
    // "example" would otherwise be read as part of the escape. The s suffix keeps zero bytes that
    // would end a C string.
    const struct {
        Target target;
        std::string address;  // type byte and address
    } cases[] = {
        {{"127.0.0.2", 8080}, "\x01\x7f\x00\x00\x02"s},
        {{"::1", 8080}, "\x04"s + std::string(15, '\0') + "\x01"},
        {{"example.test", 8080},
         "\x03\x0c"
         "example.test"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.host);
        const std::string bytes = trojan::encodeRequest(hash, trojan::Command::Connect, c.target);
        // The port follows the address with its high byte first: 8080 is 31 * 256 + 144, so 1f 90.
        // The 01 after the first line break is the Connect command.
        EXPECT_EQ(bytes, hash + "\r\n\x01"s + c.address + "\x1f\x90\r\n");

        // Bytes of the tunnelled stream may arrive together with the request. The parser must stop
        // after the final CR LF and report in `consumed` where the payload begins.
        const auto parsed = trojan::parseRequest(bytes + "payload");
        ASSERT_EQ(parsed.state, trojan::ParseState::Complete);
        EXPECT_EQ(parsed.consumed, bytes.size());
        EXPECT_EQ(parsed.hash, hash);
        EXPECT_EQ(parsed.command, trojan::Command::Connect);
        EXPECT_EQ(parsed.target, c.target);
        // TCP may deliver a request in pieces of any size, so each shorter beginning, the empty
        // one included, has to ask for more bytes and must not be taken for an error.
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            EXPECT_EQ(trojan::parseRequest(bytes.substr(0, n)).state,
                      trojan::ParseState::Incomplete)
                << n << " bytes";
        }

        const std::string datagram = trojan::encodeDatagram(c.target, "ping");
        // A datagram has no hash: address, port, a two-byte payload length (00 04 for "ping"), CR
        // LF and the payload. The length is what separates it from "next", which follows in the
        // same stream.
        EXPECT_EQ(datagram, c.address + "\x1f\x90\x00\x04\r\nping"s);
        const std::string stream = datagram + "next";
        const auto read = trojan::parseDatagram(stream);
        ASSERT_EQ(read.state, trojan::ParseState::Complete);
        EXPECT_EQ(read.consumed, datagram.size());
        EXPECT_EQ(read.target, c.target);
        EXPECT_EQ(read.payload, "ping");
        EXPECT_EQ(trojan::parseDatagram(datagram.substr(0, datagram.size() - 1)).state,
                  trojan::ParseState::Incomplete);
    }
}

TEST(TrojanWire, Request_RefusesWhatIsNotTheProtocolAsSoonAsItShows) {
    const std::string hash = trojan::passwordHash("dev-1");
    // Several of these are shorter than a full request, yet the answer must be Bad and not
    // Incomplete. The "G" of "GET" already cannot belong to a hash, so waiting for 56 bytes would
    // only delay the refusal.
    for (const std::string& bytes : {
             "GET / HTTP/1.1\r\n"s,                               // another protocol
             hash.substr(0, 55) + "G"s,                           // not a hex digit
             hash + "\n"s,                                        // no CR LF
             hash + "\r\n\x02\x01\x7f\x00\x00\x01\x00\x50\r\n"s,  // BIND
             hash + "\r\n\x01\x02\x7f\x00\x00\x01\x00\x50\r\n"s,  // unknown address type
             hash + "\r\n\x01\x03\x00\x00\x50\r\n"s,              // empty host name
             hash + "\r\n\x01\x01\x7f\x00\x00\x01\x00\x00\r\n"s,  // CONNECT to port 0
             hash + "\r\n\x01\x01\x7f\x00\x00\x01\x00\x50\r\r"s,  // no CR LF after
         }) {
        EXPECT_EQ(trojan::parseRequest(bytes).state, trojan::ParseState::Bad)
            << testing::PrintToString(bytes);
    }
    // UDP names any address, port 0 included.
    EXPECT_EQ(trojan::parseRequest(hash + "\r\n\x03\x01\x00\x00\x00\x00\x00\x00\r\n"s).state,
              trojan::ParseState::Complete);
    // "dev-1" is the password itself, not its 56-digit hash; encoding it would send a malformed
    // request that also shows the password.
    EXPECT_THROW(trojan::encodeRequest("dev-1", trojan::Command::Connect, {"h", 1}),
                 std::invalid_argument);
    // The length of a host name is sent in one byte, so 255 is the most it can state; 256 would
    // wrap to 0.
    EXPECT_THROW(trojan::encodeRequest(hash, trojan::Command::Connect, {std::string(256, 'h'), 1}),
                 std::invalid_argument);
    // The payload length has two bytes, so 65536 is the first size that no longer fits.
    EXPECT_THROW(trojan::encodeDatagram({"h", 1}, std::string(65536, 'x')), std::invalid_argument);
}

TEST(Socks5, Request_ReadsEachAddressTypeAndRefusesOtherCommands) {
    // The bytes are version 5, command, a reserved zero, address type, address and port, with 01
    // bb for 443 (256 + 187). The incomplete case announces nine name bytes and brings five.
    // `failure` is the reply code for the client and is compared for Bad requests only.
    const struct {
        std::string bytes;
        Socks5::State state;
        std::string host;
        std::uint8_t failure;
    } cases[] = {
        {"\x05\x01\x00\x01\x7f\x00\x00\x02\x01\xbb"s, Socks5::State::Complete, "127.0.0.2", 0},
        {"\x05\x01\x00\x03\x09localhost\x01\xbb"s, Socks5::State::Complete, "localhost", 0},
        {"\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x01\xbb", Socks5::State::Complete,
         "::1", 0},
        {"\x05\x01\x00\x03\x09local"s, Socks5::State::Incomplete, "", 0},
        {"\x05\x02\x00\x01\x7f\x00\x00\x02\x01\xbb"s, Socks5::State::Bad, "",
         Socks5::kCommandNotSupported},  // BIND
        {"\x05\x03\x00\x01\x00\x00\x00\x00\x01\xbb"s, Socks5::State::Complete, "0.0.0.0",
         0},  // UDP ASSOCIATE
        {"\x05\x01\x00\x05\x7f\x00\x00\x02\x01\xbb"s, Socks5::State::Bad, "",
         Socks5::kAddressNotSupported},
        {"\x05\x01\x00\x01\x7f\x00\x00\x02\x00\x00"s, Socks5::State::Bad, "",
         Socks5::kGeneralFailure},  // port 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        const auto request = Socks5::parseRequest(c.bytes);
        EXPECT_EQ(request.state, c.state);
        if (c.state == Socks5::State::Complete) {
            // Each complete case uses port 443, so the table stores the host alone.
            EXPECT_EQ(request.target, (Target{c.host, 443}));
            EXPECT_EQ(request.consumed, c.bytes.size());
        } else if (c.state == Socks5::State::Bad) {
            EXPECT_EQ(request.failure, c.failure);
        }
    }
    // A greeting states how many methods follow and then lists them; method 0 means no
    // authentication. The first offers 2 and 0, the second only 2, and the third announces two
    // methods but holds one, so more bytes are needed.
    EXPECT_TRUE(Socks5::parseGreeting("\x05\x02\x02\x00"s).offersNoAuthentication);
    EXPECT_FALSE(Socks5::parseGreeting("\x05\x01\x02"s).offersNoAuthentication);
    EXPECT_EQ(Socks5::parseGreeting("\x05\x02\x00"s).state, Socks5::State::Incomplete);
}

TEST(HttpProxyRequest, Connect_NamesTheTargetAndKeepsWhatFollowsTheHead) {
    // A CONNECT target has to name its port: there is no default to fall back on, and port 0 is
    // refused. The brackets around an IPv6 address belong to the notation and are not part of the
    // host.
    const struct {
        std::string line;
        bool ok;
        Target target;
    } cases[] = {
        {"CONNECT example.test:443 HTTP/1.1", true, {"example.test", 443}},
        {"CONNECT [::1]:8443 HTTP/1.1", true, {"::1", 8443}},
        {"CONNECT example.test HTTP/1.1", false, {}},
        {"CONNECT example.test:0 HTTP/1.1", false, {}},
        {"CONNECT exa mple.test:443 HTTP/1.1", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // `consumed` must end at the blank line, because the early bytes are already the start of
        // the tunnelled stream and have to reach the target.
        const std::string head = c.line + "\r\nHost: x\r\n\r\n";
        const auto request = HttpProxyRequest::parse(head + "early bytes");
        if (!c.ok) {
            EXPECT_EQ(request.state, HttpProxyRequest::State::Bad);
            EXPECT_EQ(request.failureStatus, 400);
            continue;
        }
        ASSERT_EQ(request.state, HttpProxyRequest::State::Complete);
        EXPECT_EQ(request.kind, HttpProxyRequest::Kind::Connect);
        EXPECT_EQ(request.target, c.target);
        EXPECT_EQ(request.consumed, head.size());
    }
}

TEST(HttpProxyRequest, AbsoluteUri_IsRewrittenToOneOriginFormRequest) {
    // In the first case the fragment goes, the port defaults to 80, and headers meant for the
    // proxy or for this one connection are dropped; "Connection: close" then tells the origin to
    // end after its response. In the second an empty path becomes "/", a Host line is made from
    // the URI, and LF becomes CR LF. An upgrade needs its Connection header, so there no close is
    // added.
    const struct {
        const char* name;
        std::string head;
        Target target;
        std::string forwarded;
    } cases[] = {
        {"proxy headers dropped, close added",
         "GET http://Example.test/a/b?q=1#frag HTTP/1.1\r\nHost: Example.test\r\n"
         "Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic c2VjcmV0\r\n"
         "Connection: keep-alive\r\nKeep-Alive: 5\r\nAccept: */*\r\n\r\n",
         {"Example.test", 80},
         "GET /a/b?q=1 HTTP/1.1\r\nHost: Example.test\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
        {"host added, user information left out, bare LF lines",
         "POST http://user:pw@127.0.0.2:8080?x HTTP/1.0\nContent-Length: 3\n\n",
         {"127.0.0.2", 8080},
         "POST /?x HTTP/1.0\r\nHost: 127.0.0.2:8080\r\nContent-Length: 3\r\nConnection: "
         "close\r\n\r\n"},
        {"an upgrade keeps its Connection header",
         "GET http://[::1]:81/ws HTTP/1.1\r\nHost: [::1]:81\r\nConnection: Upgrade\r\n"
         "Upgrade: websocket\r\n\r\n",
         {"::1", 81},
         "GET /ws HTTP/1.1\r\nHost: [::1]:81\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The word "body" only follows the head here. It has to stay outside `consumed` and out of
        // the rewritten head.
        const auto request = HttpProxyRequest::parse(c.head + "body");
        ASSERT_EQ(request.state, HttpProxyRequest::State::Complete) << request.failureText;
        EXPECT_EQ(request.kind, HttpProxyRequest::Kind::Forward);
        EXPECT_EQ(request.target, c.target);
        EXPECT_EQ(request.forwardHead, c.forwarded);
        EXPECT_EQ(request.consumed, c.head.size());
    }
}

TEST(HttpProxyRequest, RefusesWhatAProxyCannotServe) {
    // The status is compared for Bad requests only, so the unfinished head carries 0. An endless
    // header must turn into 431 once it passes kMaxHeadBytes, since asking for more bytes would
    // let it grow without bound. The case with a zero byte needs the s suffix, or the text would
    // end there.
    const struct {
        std::string bytes;
        HttpProxyRequest::State state;
        int status;
    } cases[] = {
        {"GET /index.html HTTP/1.1\r\n\r\n", HttpProxyRequest::State::Bad, 400},
        {"GET https://example.test/ HTTP/1.1\r\n\r\n", HttpProxyRequest::State::Bad, 400},
        {"GET http://example.test/ HTTP/2\r\n\r\n", HttpProxyRequest::State::Bad, 400},
        {"GET http://example.test/ HTTP/1.1\r\nno colon\r\n\r\n", HttpProxyRequest::State::Bad,
         400},
        {"GET http://example.test/ HTTP/1.1\r\nHost: x\r\n", HttpProxyRequest::State::Incomplete,
         0},
        {"GET http://example.test/ HTTP/1.1\r\nX: " +
             std::string(HttpProxyRequest::kMaxHeadBytes, 'x'),
         HttpProxyRequest::State::Bad, 431},
        // Folded lines, blank or not, and line breaks the origin may see
        // where this parser does not.
        {"GET http://example.test/ HTTP/1.1\r\nA: b\r\n \r\n\r\n", HttpProxyRequest::State::Bad,
         400},
        {"GET http://example.test/ HTTP/1.1\r\nA: b\r\n\t\r\n\r\n", HttpProxyRequest::State::Bad,
         400},
        {"GET http://example.test/ HTTP/1.1\r\nA: b\r\n c\r\n\r\n", HttpProxyRequest::State::Bad,
         400},
        {"GET http://example.test/ HTTP/1.1\r\n \r\n\r\n", HttpProxyRequest::State::Bad, 400},
        {"GET http://example.test/ HTTP/1.1\r\nA: b\rX: c\r\n\r\n", HttpProxyRequest::State::Bad,
         400},
        {"GET http://example.test/ HTTP/1.1\r\nA: b\0c\r\n\r\n"s, HttpProxyRequest::State::Bad,
         400},
        // A body whose end is in doubt.
        {"POST http://example.test/ HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
         HttpProxyRequest::State::Bad, 400},
        {"POST http://example.test/ HTTP/1.1\r\nContent-Length: +5\r\n\r\n",
         HttpProxyRequest::State::Bad, 400},
        {"POST http://example.test/ HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
         HttpProxyRequest::State::Bad, 400},
        {"POST http://example.test/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
         HttpProxyRequest::State::Bad, 400},
        {"POST http://example.test/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
         "Content-Length: 5\r\n\r\n",
         HttpProxyRequest::State::Bad, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes.substr(0, 90)));
        // Runs the parser on each beginning of the input, as a slow client would deliver it; bad
        // input is reported through `state`, not thrown. The bound of 200 keeps the oversized head
        // from being parsed once for each of its bytes.
        for (std::size_t n = 0; n < c.bytes.size() && n < 200; ++n) {
            EXPECT_NO_THROW(HttpProxyRequest::parse(c.bytes.substr(0, n))) << n << " bytes";
        }
        const auto request = HttpProxyRequest::parse(c.bytes);
        EXPECT_EQ(request.state, c.state);
        if (c.state == HttpProxyRequest::State::Bad) {
            EXPECT_EQ(request.failureStatus, c.status);
        }
    }
}

// The request's body, as the head frames it, is carried whole and not one
// byte beyond: what follows is the client's next request.
TEST(HttpBody, EndsTheForwardedRequestExactlyWhereItsBodyEnds) {
    const std::string next = "GET http://other.test/ HTTP/1.1\r\n\r\n";
    // Equal values in a Content-Length list count as one. Chunk sizes are hexadecimal, so "10"
    // stands for the 16 bytes after it; an extension, a space after the size, a trailer and bare
    // LF lines are all accepted. The transfer coding is matched in any case, with chunked as the
    // last one.
    const struct {
        const char* name;
        std::string headers;
        std::string body;
    } cases[] = {
        {"no body", "", ""},
        {"Content-Length", "Content-Length: 5\r\n", "hello"},
        {"a Content-Length list of one value", "Content-Length: 5, 5\r\n", "hello"},
        {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"},
        {"chunked, extensions, trailer, bare LF", "Transfer-Encoding: gzip, Chunked\r\n",
         "3;x=\"y\"\nabc\n10 \n0123456789abcdef\n0\nT: v\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string head = "POST http://example.test/ HTTP/1.1\r\n" + c.headers + "\r\n";
        const auto request = HttpProxyRequest::parse(head);
        ASSERT_EQ(request.state, HttpProxyRequest::State::Complete) << request.failureText;
        ASSERT_NE(request.body, HttpProxyRequest::Body::Open);
        // A reader remembers how far it has come, so each pass needs a new one with the framing
        // that the head gave.
        const auto fresh = [&] {
            return request.body == HttpProxyRequest::Body::Chunked
                       ? HttpBody::chunked()
                       : HttpBody::length(request.contentLength);
        };
        // Everything arrives in one piece. take() must return the body's size, which leaves the
        // start of the next request to the caller.
        auto whole = fresh();
        EXPECT_EQ(whole.take(c.body + next), c.body.size());
        EXPECT_TRUE(whole.ended());

        // The same bytes one at a time, so that each state of the reader is left and entered
        // again. Once the body has ended, take() has to return 0: the chunked "hello" counts 3 + 7
        // + 3 + 2 = 15 bytes, however many follow.
        auto byByte = fresh();
        std::size_t taken = 0;
        for (const char b : c.body + next) {
            const auto n = byByte.take(std::string_view(&b, 1));
            ASSERT_TRUE(n.has_value());
            taken += *n;
        }
        EXPECT_EQ(taken, c.body.size());
        EXPECT_TRUE(byByte.ended());
    }

    // After an upgrade the bytes no longer form a body with an end, so the head reports Open and
    // no HttpBody is made for it.
    const auto upgrade = HttpProxyRequest::parse(
        "GET http://example.test/ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
    EXPECT_EQ(upgrade.body, HttpProxyRequest::Body::Open);

    // In turn: a size that is not hexadecimal, data longer than its chunk states, a CR without LF
    // after the size, a line without a size, and a trailer of 40,000 bytes that never ends. Each
    // must give an empty result, which differs from 0 bytes taken.
    for (const std::string& bad : {"zz\r\n"s, "5\r\nhelloX\r\n"s, "5\rhello"s, ";x\r\n"s,
                                   "0\r\n" + std::string(40'000, 'T')}) {
        auto body = HttpBody::chunked();
        EXPECT_FALSE(body.take(bad).has_value()) << testing::PrintToString(bad.substr(0, 20));
    }
}

// The record as the client writes it, in the form of `cipher` or plain JSON.
std::string configFile(const std::string& host, bool cipherForm) {
    // The key is the same text as the record's "secret" and the coreCipher of the tests below, so
    // what is enciphered here can be read there.
    const Aescrypt cipher("fedcba9876543210");
    nlohmann::ordered_json record;
    record["run_type"] = "client";
    record["encryption"] = true;
    record["secret"] = "fedcba9876543210";
    record["local_addr"] = "127.0.0.1";
    record["local_port"] = 10802;
    // In the cipher form the host stays plain at this point, because the finished text is
    // enciphered as a whole; in the JSON form this value and the password are enciphered one by
    // one.
    record["remote_addr"] = cipherForm ? host : cipher.aesencrypt(host);
    record["remote_port"] = 443;
    // The braces make this a JSON array with one element, which is the shape the password has in
    // the record.
    record["password"] = {cipherForm ? "device-1234567890"
                                     : cipher.aesencrypt("device-1234567890")};
    record["ssl"] = {{"sni", ""}};
    record["mux"] = {{"enabled", true}};
    record["router"] = {{"enabled", true},
                        {"bypass", {"geoip:private"}},
                        {"block", nlohmann::ordered_json::array()},
                        {"proxy", nlohmann::ordered_json::array()},
                        {"default_policy", "proxy"},
                        {"geoip", "/res/中文/geoip.dat"},
                        {"geosite", "/res/中文/geosite.dat"}};
    if (!cipherForm) {
        return jsontext::dump(record, jsontext::Chars::Utf8) + "\n";
    }
    std::string text = cipher.aesencrypt(jsontext::dump(record, jsontext::Chars::Ascii));
    std::string crlf;
    // The cipher text has its lines joined by LF; this form has CR LF between them and, unlike the
    // JSON form, no line break at the end.
    for (char c : text) {
        crlf += c == '\n' ? "\r\n"s : std::string(1, c);
    }
    return crlf;
}

// A host of 48 bytes enciphers to one Base64 line, one of 49 to two with an
// escaped line break in the JSON form; a non-ASCII folder name is \u-escaped
// in the cipher form.
TEST(CoreConfigFile, BothForms_GiveTheSameRecord) {
    const Aescrypt coreCipher("fedcba9876543210");
    for (const bool cipherForm : {false, true}) {
        for (const std::size_t hostBytes : {9u, 48u, 49u, 64u}) {
            SCOPED_TRACE((cipherForm ? "cipher form, host of " : "JSON form, host of ") +
                         std::to_string(hostBytes));
            // ".test" takes five bytes, so the host comes out at exactly `hostBytes`: 9 gives
            // "rrrr.test". That exact length decides how many cipher blocks there are.
            const std::string host = std::string(hostBytes - 5, 'r') + ".test";
            const auto file = configFile(host, cipherForm);
            const auto config = CoreConfig::parse(file, coreCipher);
            // The caller does not say which form it passes, so parse() must tell from the content
            // alone.
            EXPECT_EQ(config.form, cipherForm ? CoreConfig::Form::Cipher : CoreConfig::Form::Json);
            EXPECT_EQ(config.remoteAddr, host);
            EXPECT_EQ(config.remotePort, 443);
            EXPECT_EQ(config.password, "device-1234567890");
            EXPECT_EQ(config.localAddr, "127.0.0.1");
            EXPECT_EQ(config.localPort, 10802);
            EXPECT_TRUE(config.mux);
            EXPECT_EQ(config.router.geoip, std::filesystem::u8path("/res/中文/geoip.dat"));
            // No field of the record names the certificate bundle. Its path comes from the folder
            // that holds the geo files.
            EXPECT_EQ(config.caBundle(), std::filesystem::u8path("/res/中文/cacert.pem"));
        }
    }
}

TEST(CoreConfigFile, Refusals_NameTheProblemAndNoSecret) {
    const Aescrypt coreCipher("fedcba9876543210");
    const Aescrypt otherCipher("0000000000000000");
    // Starts from a valid record and changes only the listening address, so no other field can be
    // the cause of the refusal. The host and password in it are still enciphered.
    auto open = nlohmann::json::parse(configFile("relay.test", false));
    open["local_addr"] = "0.0.0.0";
    const struct {
        const char* name;
        std::string file;
        // Held by reference, so the two ciphers are declared before the table and outlive it.
        const Aescrypt& cipher;
        const char* expected;
    } cases[] = {
        {"JSON form, other key", configFile("relay.test", false), otherCipher,
         "cannot decrypt \"remote_addr\" with the core key"},
        {"cipher form, other key", configFile("relay.test", true), otherCipher, "the core key"},
        {"listening beyond loopback", open.dump(), coreCipher, "loopback"},
        {"not JSON", "{\"local_addr\": ", coreCipher, "not a JSON object"},
        {"empty", " \r\n", coreCipher, "empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            CoreConfig::parse(c.file, c.cipher);
            ADD_FAILURE() << "no error";
        } catch (const ConfigError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(c.expected), std::string::npos) << message;
            // An error message may end up in a log, so the password must not appear in it, even
            // where the record was deciphered correctly.
            EXPECT_EQ(message.find("device-1234567890"), std::string::npos);
        }
    }
}

// A port that does not fit 1 to 65535 is refused by name, never wrapped
// into another port.
TEST(CoreConfigFile, Ports_OutsideOneTo65535AreRefused) {
    const Aescrypt coreCipher("fedcba9876543210");
    const auto good = nlohmann::json::parse(configFile("relay.test", false));
    for (const char* field : {"local_port", "remote_port"}) {
        // Some values would look valid if cut down to fewer bits: 65536 + 10443 is 75979,
        // 4294967296 + 443 leaves 443 in 32 bits, and the largest 64-bit number leaves 65535 in
        // 16. The range must therefore be checked before any narrowing. A port given as text is
        // refused here, although a node may have one.
        for (const auto& value :
             {nlohmann::json(0), nlohmann::json(-1), nlohmann::json(65536), nlohmann::json(75979),
              nlohmann::json(4294967296 + 443), nlohmann::json(18446744073709551615u),
              nlohmann::json(443.5), nlohmann::json("443"), nlohmann::json(nullptr)}) {
            SCOPED_TRACE(std::string(field) + " = " + value.dump());
            // A fresh copy for each value leaves one wrong field at a time, so the field name in
            // the message can only come from that one.
            auto record = good;
            record[field] = value;
            try {
                CoreConfig::parse(record.dump(), coreCipher);
                ADD_FAILURE() << "no error";
            } catch (const ConfigError& error) {
                EXPECT_NE(std::string(error.what()).find(field), std::string::npos) << error.what();
            }
        }
        for (const int value : {1, 65535}) {
            auto record = good;
            record[field] = value;
            const auto config = CoreConfig::parse(record.dump(), coreCipher);
            EXPECT_EQ(std::string(field) == "local_port" ? config.localPort : config.remotePort,
                      value);
        }
    }
}

// The geo files shipped in the resource folders.
TEST(Router, ShippedGeoData_SendsChinaAndPrivateAddressesDirectBlocksAdsAndProxiesTheRest) {
    for (const char* folder : {"linux", "mac", "win"}) {
        SCOPED_TRACE(folder);
        RouterConfig config;
        config.enabled = true;
        config.bypass = {"geoip:cn", "geoip:private", "geosite:cn", "geosite:geolocation-cn"};
        config.block = {"geosite:category-ads"};
        config.proxy = {"geosite:geolocation-!cn"};
        const Router router(config, GeoIp::parse(readSource(std::string(folder) + "/geoip.dat")),
                            GeoSite::parse(readSource(std::string(folder) + "/geosite.dat")));
        const struct {
            const char* host;
            Policy policy;
        } cases[] = {
            {"127.0.0.1", Policy::Direct},
            {"127.255.255.254", Policy::Direct},
            {"10.20.30.40", Policy::Direct},
            {"172.31.0.1", Policy::Direct},
            {"172.32.0.1", Policy::Proxy},
            {"192.168.1.1", Policy::Direct},
            {"169.254.9.9", Policy::Direct},
            {"100.64.0.1", Policy::Direct},
            {"::1", Policy::Direct},
            {"fd12::1", Policy::Direct},
            {"fe80::1", Policy::Direct},
            {"::ffff:192.168.0.1", Policy::Direct},
            // Documentation and benchmarking blocks are special-purpose too.
            {"203.0.113.5", Policy::Direct},
            {"198.18.0.1", Policy::Direct},
            {"2001:db8::1", Policy::Direct},
            // Chinese networks, and others.
            {"114.114.114.114", Policy::Direct},
            {"223.5.5.5", Policy::Direct},
            {"2400:3200::1", Policy::Direct},
            {"::ffff:39.156.66.10", Policy::Direct},
            {"8.8.8.8", Policy::Proxy},
            {"1.1.1.1", Policy::Proxy},
            {"2001:4860:4860::8888", Policy::Proxy},
            {"localhost", Policy::Direct},
            {"Printer.LOCALHOST.", Policy::Direct},
            // China's top-level domains, Chinese sites under others, ads:
            // the community's lists.
            {"www.example.cn", Policy::Direct},
            {"xn--fsqu00a.xn--fiqs8s", Policy::Direct},
            {"www.baidu.com", Policy::Direct},
            {"IMG.AliCDN.com.", Policy::Direct},
            {"baidu.com.example.org", Policy::Proxy},
            {"notbaidu.com", Policy::Proxy},
            {"doubleclick.net", Policy::Block},
            {"ad.doubleclick.net", Policy::Block},
            {"googleadservices.com", Policy::Block},
            // Regular expressions: of the Chinese lists, and of the ads.
            {"x.y.awsdns-cn-07.net", Policy::Direct},
            {"speed.coe.ad.de.prod.hosts.ooklaserver.net", Policy::Block},
            {"example.com", Policy::Proxy},
            {"examplecn", Policy::Proxy},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(router.decide({c.host, 443}), c.policy) << c.host;
        }
    }
}

TEST(Router, BlockWinsOverBypassAndRoutingOffSendsAllToTheRelay) {
    RouterConfig config;
    config.enabled = true;
    config.bypass = {"geosite:cn", "geoip:private"};
    config.block = {"geosite:category-ads"};
    config.defaultPolicy = "proxy";
    // The text format starts with a line that names the kind of file and its version; each line
    // after it holds a category and one rule. The geoip text below uses CR LF, which must be read
    // just as well.
    const auto geosite = GeoSite::parse(
        "kestrix-geosite 1\ncn suffix:cn\ncategory-ads full:ads.example.cn\n"
        "category-ads keyword:adserv\n");
    const auto geoip = GeoIp::parse("kestrix-geoip 1\r\nprivate 10.0.0.0/8\r\n");
    const Router router(config, geoip, geosite);
    // This name is in both lists, through suffix:cn and through the full rule, so the result shows
    // which list is asked first.
    EXPECT_EQ(router.decide({"ads.example.cn", 80}), Policy::Block);
    EXPECT_EQ(router.decide({"x.adserver.test", 80}), Policy::Block);
    // A full rule matches that one name and not the names below it, so only suffix:cn applies here
    // and the request goes direct.
    EXPECT_EQ(router.decide({"www.ads.example.cn", 80}), Policy::Direct);
    EXPECT_EQ(router.decide({"10.0.0.1", 80}), Policy::Direct);

    // A second router is built from the changed settings. With routing off the lists are not
    // consulted: an address that the bypass list sent direct a moment ago now goes to the relay.
    config.enabled = false;
    EXPECT_EQ(Router(config, geoip, geosite).decide({"10.0.0.1", 80}), Policy::Proxy);
}

TEST(GeoData, NetworksThatNestOrOverlapAreFoundUpToTheirEdges) {
    const auto geo = GeoIp::parse(
        "kestrix-geoip 1\n"
        "t 10.1.0.0/16\nt 10.0.0.0/8\nt 10.255.255.0/24\n"  // nested, in any order
        "t 11.0.0.0/9\nt 11.0.0.0/8\n"                      // the wider one later
        "t 192.168.1.77/24\n"                               // host bits set
        "t 2001:db8::/33\nt 2001:db8:8000::/33\n");
    const GeoIp::Category* category = geo.category("t");
    ASSERT_NE(category, nullptr);
    const struct {
        const char* address;
        bool inside;
    } cases[] = {
        {"9.255.255.255", false},
        {"10.0.0.0", true},
        {"10.255.255.255", true},
        {"11.255.255.255", true},
        {"12.0.0.0", false},
        {"192.168.0.255", false},
        {"192.168.1.0", true},
        {"192.168.1.255", true},
        {"192.168.2.0", false},
        {"2001:db8::", true},
        {"2001:db8:ffff:ffff::1", true},
        {"2001:db9::", false},
        {"::ffff:10.0.0.1", true},
        {"::a00:1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GeoIp::contains(*category, asio::ip::make_address(c.address)), c.inside)
            << c.address;
    }
}

TEST(GeoData, MalformedLines_AreNamedByNumber) {
    const struct {
        std::string text;
        const char* expected;
    } cases[] = {
        {"private 10.0.0.0/8\n", "first line"},
        {"kestrix-geoip 1\n# fine\nprivate 10.0.0.0/33\n", "line 3"},
        {"kestrix-geoip 1\nprivate 10.0.0.300/8\n", "line 2"},
        {"kestrix-geoip 1\nPrivate 10.0.0.0/8\n", "line 2"},
        {"kestrix-geoip 1\nprivate\n", "line 2"},
    };
    for (const auto& c : cases) {
        try {
            GeoIp::parse(c.text);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos)
                << error.what();
        }
    }
    const struct {
        std::string text;
        const char* expected;
    } siteCases[] = {
        {"kestrix-geosite 1\ncn suffix:cn\ncn regexp:(unclosed\n", "line 3"},
        {"kestrix-geosite 1\ncn suffix:example.cn ads\n", "line 2"},
        {"kestrix-geosite 1\ncn suffix:example.cn @\n", "line 2"},
        {"kestrix-geosite 1\ncn prefix:example\n", "line 2"},
    };
    for (const auto& c : siteCases) {
        try {
            GeoSite::parse(c.text);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos)
                << error.what();
        }
    }
}


using test::lengthField;
using test::numberField;

// Builds one network as the .dat format stores it: field 1 holds the raw address, high byte first,
// and field 2 the prefix length. No field tells the address family; the reader has to go by the
// length, 4 or 16 bytes.
std::string cidr(const std::string& address, unsigned prefix) {
    const auto ip = asio::ip::make_address(address);
    std::string bytes;
    if (ip.is_v4()) {
        for (const auto b : ip.to_v4().to_bytes())
            bytes += static_cast<char>(b);
    } else {
        for (const auto b : ip.to_v6().to_bytes())
            bytes += static_cast<char>(b);
    }
    return lengthField(1, bytes) + numberField(2, prefix);
}
// Builds one name rule: field 1 is the kind of match and field 2 the text. The kinds are 0 for a
// keyword, 1 for a regular expression, 2 for a name with all names below it, and 3 for the exact
// name.
std::string domain(unsigned type, const std::string& value, const std::string& attribute = "") {
    std::string message = numberField(1, type) + lengthField(2, value);
    // An attribute is a message of its own, with its name and a true value. Without one the field
    // is left out and not written empty.
    if (!attribute.empty()) {
        message += lengthField(3, lengthField(1, attribute) + numberField(2, 1));
    }
    return message;
}

// A GeoIPList and a GeoSiteList as the community ships them: upper-case
// codes, unknown fields, every kind of domain.
const std::string kGeoIpDat =
    lengthField(1, lengthField(1, "CN") + lengthField(2, cidr("1.0.1.0", 24)) +
                       lengthField(2, cidr("240e::", 18)) + numberField(9, 7)) +
    lengthField(1, lengthField(1, "PRIVATE") + lengthField(2, cidr("10.0.0.0", 8)));
const std::string kGeoSiteDat =
    lengthField(1, lengthField(1, "CN") + lengthField(2, domain(2, "cn"))) +
    lengthField(1, lengthField(1, "CATEGORY-ADS") + lengthField(2, domain(3, "ads.example")) +
                       lengthField(2, domain(0, "adserver")) +
                       lengthField(2, domain(1, "^ad[0-9]+\\.")) +
                       lengthField(2, domain(2, "Tracker.Example", "cn")));

TEST(GeoData, CommunityDatFilesAreReadWithCategoriesInAnyCase) {
    const GeoIp geoip = GeoIp::parse(kGeoIpDat);
    const GeoSite geosite = GeoSite::parse(kGeoSiteDat);
    ASSERT_NE(geoip.category("cn"), nullptr);
    ASSERT_NE(geoip.category("Private"), nullptr);
    ASSERT_NE(geosite.category("category-ads@cn"), nullptr);

    RouterConfig config;
    config.enabled = true;
    config.bypass = {"geoip:cn", "geoip:PRIVATE", "geosite:cn"};
    config.block = {"geosite:category-ads"};
    const Router router(config, geoip, geosite);
    EXPECT_TRUE(router.emptyCategories().empty());
    const struct {
        const char* host;
        Policy policy;
    } cases[] = {
        {"1.0.1.200", Policy::Direct},      {"1.0.2.1", Policy::Proxy},
        {"240e:3fff::1", Policy::Direct},   {"240e:4000::1", Policy::Proxy},
        {"10.9.8.7", Policy::Direct},       {"www.example.cn", Policy::Direct},
        {"ads.example", Policy::Block},     {"www.ads.example", Policy::Proxy},
        {"x.adserver.net", Policy::Block},  {"a.tracker.example", Policy::Block},
        {"ad7.example.org", Policy::Block},  {"www.ad7.example.org", Policy::Proxy},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(router.decide({c.host, 443}), c.policy) << c.host;
    }
}

// Regular expressions find a match anywhere in the name unless anchored,
// see it in lower case, are all of a category tried together, and take a
// pattern that would make a backtracking engine spin (the name's 40 a's
// before a b) in their stride. A rule's attributes put it in CATEGORY@ATTR
// too, in either form of the file.
TEST(GeoData, RegexpsAndAttributesMatchAsTheRulesSay) {
    const std::string text =
        "kestrix-geosite 1\n"
        "t regexp:^ad[0-9]+\\.example\\.org$ @ads\n"
        "t regexp:(^|\\.)tracker-[a-z]{2}\\.\n"
        "t regexp:^(a+)+$\n"
        "t suffix:cdn.example @cn @ads\n"
        "t full:www.example\n";
    const std::string dat = lengthField(
        1, lengthField(1, "T") +
               lengthField(2, domain(1, "^ad[0-9]+\\.example\\.org$", "ads")) +
               lengthField(2, domain(1, "(^|\\.)tracker-[a-z]{2}\\.")) +
               lengthField(2, domain(1, "^(a+)+$")) +
               lengthField(2, domain(2, "cdn.example", "cn") +
                                  lengthField(3, lengthField(1, "ads") + numberField(2, 1))) +
               lengthField(2, domain(3, "www.example")));
    const struct {
        const char* host;
        bool inT, inAds, inCn;
    } cases[] = {
        {"ad7.example.org", true, true, false},
        {"AD42.Example.ORG.", true, true, false},
        {"ad.example.org", false, false, false},
        {"xad7.example.org", false, false, false},
        {"tracker-de.example", true, false, false},
        {"a.tracker-fr.example.net", true, false, false},
        {"mytracker-de.example", false, false, false},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true, false, false},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", false, false, false},
        {"img.cdn.example", true, true, true},
        {"www.example", true, false, false},
    };
    for (const std::string& file : {text, dat}) {
        const GeoSite geo = GeoSite::parse(file);
        const GeoSite::Category* t = geo.category("t");
        const GeoSite::Category* ads = geo.category("t@ads");
        const GeoSite::Category* cn = geo.category("t@cn");
        ASSERT_TRUE(t && ads && cn);
        EXPECT_EQ(t->size(), 5u);
        for (const auto& c : cases) {
            const std::string host = GeoSite::normalize(c.host);
            EXPECT_EQ(GeoSite::matches(*t, host), c.inT) << c.host;
            EXPECT_EQ(GeoSite::matches(*ads, host), c.inAds) << c.host;
            EXPECT_EQ(GeoSite::matches(*cn, host), c.inCn) << c.host;
        }
    }
    // Where each expression holds a text of its own, the set is asked only
    // for names that hold one of them.
    const GeoSite filtered = GeoSite::parse(
        "kestrix-geosite 1\n"
        "g regexp:^ad[0-9]+\\.example\\.org$\n"
        "g regexp:(^|\\.)tracker-[a-z]{2}\\.\n");
    const struct {
        const char* host;
        bool in;
    } filteredCases[] = {
        {"ad7.example.org", true},   {"AD42.Example.ORG.", true}, {"ad.example.org", false},
        {"tracker-de.example", true}, {"mytracker-de.example", false}, {"www.example", false},
    };
    for (const auto& c : filteredCases) {
        EXPECT_EQ(GeoSite::matches(*filtered.category("g"), GeoSite::normalize(c.host)), c.in)
            << c.host;
    }
}

// A category's names are held once each, lower case and without a final dot,
// in a block that copies share: a copy still matches once the original has
// gone, and one read from a GeoSiteList too.
TEST(GeoData, NamesAreHeldOnceInLowerCaseAndOutliveTheirOriginal) {
    // Both inputs describe the same names, once as text and once as a GeoSiteList, so the loop
    // body holds the two readers to one result.
    for (const std::string& file :
         {std::string("kestrix-geosite 1\n"
                      "t suffix:Example.COM.\nt suffix:example.com\nt full:WWW.Other.Test\n"
                      "t full:www.other.test.\nt keyword:AdServ\n"),
          lengthField(1, lengthField(1, "T") + lengthField(2, domain(2, "Example.COM.")) +
                             lengthField(2, domain(2, "example.com")) +
                             lengthField(2, domain(3, "WWW.Other.Test")) +
                             lengthField(2, domain(0, "AdServ")))}) {
        // The original is on the heap so that it can be destroyed before the copy is used. If the
        // copy merely pointed into the original's memory, the lookups below would read freed
        // bytes.
        auto original = std::make_unique<GeoSite>(GeoSite::parse(file));
        const GeoSite copy = *original;
        original.reset();
        const GeoSite::Category* category = copy.category("t");
        ASSERT_NE(category, nullptr);
        EXPECT_EQ(category->size(), 3u);
        for (const char* host :
             {"example.com", "a.b.example.com", "www.other.test", "x.adserv.net"}) {
            EXPECT_TRUE(GeoSite::matches(*category, host)) << host;
        }
        // Near misses: the parent of an exact name, a name below it, a name cut short by one
        // letter, and one that ends in the suffix without a dot before it.
        for (const char* host : {"other.test", "a.www.other.test", "example.co", "xexample.com"}) {
            EXPECT_FALSE(GeoSite::matches(*category, host)) << host;
        }
    }
}

// Keywords are found anywhere in a name however they overlap: every name of
// up to `length` pieces from `pieces` (the empty name too) matches exactly
// when a plain search for one of the keywords finds it.
TEST(GeoData, KeywordsMatchWhereAPlainSearchFindsOne) {
    // Trying all combinations reaches overlaps that hand-picked names would miss, and short
    // lengths keep this affordable: six pieces up to length 5 give 1 + 6 + 36 + 216 + 1296 + 7776
    // = 9331 names.
    const struct {
        std::vector<std::string> keywords;
        std::vector<std::string> pieces;
        std::size_t length;
    } cases[] = {
        // overlapping, and a keyword that ends another
        {{"he", "she", "his", "hers"}, {"h", "e", "s", "i", "r", "x"}, 5},
        // falling back through a run of one byte
        {{"aaab", "ab", "bab"}, {"a", "b"}, 9},
        // a fallback found two steps back: "xabc" to "bc", through "ab" and "b"
        {{"xabce", "abz", "bcd"}, {"x", "a", "b", "c", "d", "e"}, 5},
        // shared prefixes, dots, and a keyword inside another ("b.c" in "ab.cd")
        {{"abc", "abd", "ab.cd", "bd", "b.c"}, {"a", "b", "c", "d", "."}, 5},
        // case and a final dot: "ad" twice
        {{"Ad.", "AD", "x.y"}, {"a", "d", ".", "x", "y"}, 5},
        // bytes past 0x7f beside ASCII ones below one node
        {{"例a", "例子"}, {"例", "子", "a"}, 4},
    };
    for (const auto& c : cases) {
        std::string file = "kestrix-geosite 1\n";
        for (const std::string& keyword : c.keywords) {
            file += "t keyword:" + keyword + "\n";
        }
        const GeoSite geo = GeoSite::parse(file);
        const GeoSite::Category* category = geo.category("t");
        ASSERT_NE(category, nullptr);
        // Stops the search through one case after five mismatches, since a broken matcher could
        // otherwise report thousands.
        int wrong = 0;
        // Each name as the numbers of its pieces, counted up like an odometer.
        for (std::vector<std::size_t> digits; digits.size() <= c.length && wrong < 5;) {
            std::string name;
            for (const std::size_t digit : digits) {
                name += c.pieces[digit];
            }
            // The expected answer comes from a plain substring search. The keywords are normalized
            // for it because the category holds them that way: "Ad." and "AD" both become "ad".
            const bool found =
                std::any_of(c.keywords.begin(), c.keywords.end(), [&](const std::string& keyword) {
                    return name.find(GeoSite::normalize(keyword)) != std::string::npos;
                });
            if (GeoSite::matches(*category, name) != found) {
                ADD_FAILURE() << "\"" << name << "\" should " << (found ? "" : "not ") << "match";
                ++wrong;
            }
            // Counts up with the first digit fastest. A digit that reaches the number of pieces
            // returns to 0 and carries into the next. With two pieces the order is {}, {0}, {1},
            // {0,0}, {1,0}, {0,1}.
            std::size_t at = 0;
            while (at < digits.size() && ++digits[at] == c.pieces.size()) {
                digits[at++] = 0;
            }
            // A carry past the last digit means that all names of this length are done, so one
            // more digit starts the next length, with all digits at 0.
            if (at == digits.size()) {
                digits.push_back(0);
            }
        }
    }
}

TEST(GeoData, TruncatedOrHostileDatFilesAreRefusedWithAReason) {
    // Every cut of a good file is read or refused, never read past its end.
    for (const std::string* file : {&kGeoIpDat, &kGeoSiteDat}) {
        // A cut between two entries leaves a shorter but valid file, so no particular outcome is
        // demanded. A std::runtime_error counts as a refusal; an exception of another type would
        // fail the test.
        for (std::size_t size = 1; size < file->size(); ++size) {
            const std::string cut = file->substr(0, size);
            try {
                // The two calls return different types, so both results are cast to void to give
                // the conditional expression one type.
                file == &kGeoIpDat ? static_cast<void>(GeoIp::parse(cut))
                                   : static_cast<void>(GeoSite::parse(cut));
            } catch (const std::runtime_error&) {
            }
        }
    }
    // The byte 0a opens field 1 with a length. In the first case that length is 4294967295 with
    // nothing behind it, so it must be compared with the bytes left before it is used. The byte 0b
    // is field 1 with wire type 3, and eleven ff bytes are a number that does not end within ten.
    // The rest are well-formed messages with a missing or impossible value.
    const struct {
        std::string data;
        // Chooses the reader, since nothing in the data says whether it is a list of networks or
        // of names.
        bool site;
        const char* expected;
    } cases[] = {
        {"\x0a\xff\xff\xff\xff\x0f", false, "runs past the end"},
        {"\x0a\x01\x0b", false, "wire type 3"},
        {"\x0a" + std::string(11, '\xff'), false, "over ten bytes"},
        {lengthField(1, lengthField(2, cidr("10.0.0.0", 8))), false, "no country code"},
        {lengthField(1, lengthField(1, "X") + lengthField(2, lengthField(1, "abcde"))), false,
         "5 bytes"},
        {lengthField(1, lengthField(1, "X") + lengthField(2, cidr("10.0.0.0", 33))), false,
         "prefix of 33"},
        {lengthField(1, lengthField(1, "X") + lengthField(2, domain(7, "a.example"))), true,
         "type 7"},
        {lengthField(1, lengthField(1, "X") + lengthField(2, domain(2, ""))), true,
         "without a value"},
    };
    for (const auto& c : cases) {
        try {
            c.site ? static_cast<void>(GeoSite::parse(c.data))
                   : static_cast<void>(GeoIp::parse(c.data));
            ADD_FAILURE() << "no error for case \"" << c.expected << "\"";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos)
                << error.what();
        }
    }
}

// The core's own executable path tells it where deploy.json is, in each
// layout it is run from; KESTRIX_RESOURCE_BASE overrides them all.
// The relay's state as the client reads it: each step is a connection to
// the relay that worked ('+') or failed ('-', for `failure`), `afterMs`
// after the one before, and the line it writes, if any.
TEST(RelayHealth, TellsEachChangeAtOnceAndAFailingStateAtMostEveryFewSeconds) {
    using Failure = RelayHealth::Failure;
    struct Step {
        int afterMs;
        char outcome;
        Failure failure;
        const char* line;
    };
    constexpr Failure kAny = Failure::Unreachable;
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"the first handshake fails",
         {{0, '-', Failure::TlsTimeout, "relay down tls-timeout"}, {100, '+', kAny, "relay up"}}},
        {"the first handshake works, later ones say nothing",
         {{0, '+', kAny, "relay up"}, {100, '+', kAny, ""}}},
        {"once up, one failure is a hiccup, two in a row are down",
         {{0, '+', kAny, "relay up"},
          {100, '-', kAny, ""},
          {100, '+', kAny, ""},
          {100, '-', Failure::TlsFailed, ""},
          {100, '-', Failure::TlsFailed, "relay down tls-failed"}}},
        {"every other connection failing is down at the fourth failure within the window",
         {{0, '+', kAny, "relay up"},
          {1000, '-', kAny, ""},
          {1000, '+', kAny, ""},
          {1000, '-', kAny, ""},
          {1000, '+', kAny, ""},
          {1000, '-', kAny, ""},
          {1000, '+', kAny, ""},
          {1000, '-', kAny, "relay down unreachable"}}},
        {"failures further apart than the window are not counted together",
         {{0, '+', kAny, "relay up"},
          {0, '-', kAny, ""},
          {0, '+', kAny, ""},
          {21000, '-', kAny, ""},
          {0, '+', kAny, ""},
          {0, '-', kAny, ""},
          {0, '+', kAny, ""},
          {0, '-', kAny, ""}}},
        {"a device the relay does not know is down at once and stays so",
         {{0, '+', kAny, "relay up"},
          {100, '-', Failure::UnknownDevice, "relay down unknown-device"},
          {100, '+', kAny, ""},
          {6000, '+', kAny, ""}}},
        {"down again is written at most every few seconds",
         {{0, '-', kAny, "relay down unreachable"},
          {1000, '-', kAny, ""},
          {3000, '-', Failure::TlsTimeout, ""},
          {1000, '-', Failure::TlsTimeout, "relay down tls-timeout"},
          {100, '+', kAny, "relay up"},
          {100, '-', kAny, ""},
          {100, '-', kAny, "relay down unreachable"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<test::ManualClock>();
        std::vector<std::string> written;
        RelayHealth health([&](const std::string& line) { written.push_back(line); }, clock);
        for (std::size_t n = 0; n < c.steps.size(); ++n) {
            SCOPED_TRACE("step " + std::to_string(n));
            const Step& step = c.steps[n];
            clock->advance(std::chrono::milliseconds(step.afterMs));
            const std::size_t before = written.size();
            if (step.outcome == '+') {
                health.succeeded();
            } else {
                health.failed(step.failure);
            }
            const std::vector<std::string> expected =
                *step.line ? std::vector<std::string>{step.line} : std::vector<std::string>{};
            EXPECT_EQ(std::vector<std::string>(written.begin() + before, written.end()), expected);
        }
    }
}

// A failure while up is in doubt until the next attempt: the core makes one
// of its own then.
TEST(RelayHealth, AFailureWhileUpIsInDoubtUntilTheNextAttempt) {
    using Failure = RelayHealth::Failure;
    RelayHealth health([](const std::string&) {}, std::make_shared<test::ManualClock>());
    health.failed(Failure::Unreachable);
    EXPECT_FALSE(health.doubtful()) << "down at once: nothing in doubt";
    health.succeeded();
    EXPECT_FALSE(health.doubtful());
    health.failed(Failure::TlsFailed);
    EXPECT_TRUE(health.doubtful());
    health.succeeded();
    EXPECT_FALSE(health.doubtful());
    health.failed(Failure::TlsFailed);
    health.failed(Failure::TlsFailed);
    EXPECT_FALSE(health.doubtful()) << "down: nothing in doubt";
}

// The core's own executable path tells it where deploy.json is, in each
// layout it is run from; KESTRIX_RESOURCE_BASE overrides them all.
TEST(DeployLocation, FindsDeployJsonForEachLayout) {
    const test::TempDir root;
    const auto r = root.path();
    for (const char* folder :
         {"src", "base", "usr/share/kestrix", "Kestrix.app/Contents/Resources"}) {
        // All four data folders exist for every case, so a result shows which one the path leads
        // to and not merely which one is there.
        std::filesystem::create_directories(r / folder);
        test::writeFile(r / folder / "deploy.json", "{}");
    }
    // The current folder is the expected answer when no layout fits, so it is read here and not
    // assumed.
    const auto cwd = std::filesystem::current_path();
    // No executable is created; only its path counts. The build tree leads three steps up from the
    // file, a copy in a resource folder two, and usr/lib/kestrix leads across to
    // usr/share/kestrix. A folder usr/lib/other must not lead there, although the data exists. The
    // base given as "" is set but empty and must count as not set, so the table keeps it apart
    // from nullopt.
    const struct {
        const char* layout;
        std::filesystem::path executable;
        std::optional<std::string> resourceBase;
        std::filesystem::path expected;
    } cases[] = {
        {"build tree", r / "src/build/core/kestrix", std::nullopt, r / "src"},
        {"copy in a resource folder", r / "base/linux/kestrix", std::nullopt, r / "base"},
        {"installed", r / "usr/lib/kestrix/kestrix", std::nullopt, r / "usr/share/kestrix"},
        // The bundle's core sits among its resources, beside deploy.json.
        {"macOS bundle", r / "Kestrix.app/Contents/Resources/kestrix", std::nullopt,
         r / "Kestrix.app/Contents/Resources"},
        {"installed, base set", r / "usr/lib/kestrix/kestrix", (r / "base").string(), r / "base"},
        {"installed, base empty", r / "usr/lib/kestrix/kestrix", "", r / "usr/share/kestrix"},
        {"installed elsewhere without data", r / "opt/lib/kestrix/kestrix", std::nullopt, cwd},
        {"lib folder of another name", r / "usr/lib/other/kestrix", std::nullopt, cwd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        // The lookup is passed in as a function, so the cases can vary the variable without
        // touching the real environment of the test process.
        const auto env = [&](const std::string& name) {
            return name == "KESTRIX_RESOURCE_BASE" ? c.resourceBase : std::nullopt;
        };
        EXPECT_EQ(DeployLocation::find(c.executable, env), c.expected);
    }
}

}  // namespace
}  // namespace kestrix::core
