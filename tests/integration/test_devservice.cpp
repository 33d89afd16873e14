// The local service itself, driven over HTTPS as the client and the tests
// of the client drive it.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/BuildPaths.h"
#include "tests/support/DevService.h"
#include "tests/support/Ports.h"
#include "tests/support/TempHome.h"
#include "tests/support/TimeScale.h"
#include "tests/support/TrojanUserDb.h"

namespace kestrix::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Stays at these defaults when the connection gives no response, so an unanswered Reply has status
// 0 and a null value, which is not the same as a discarded one.
struct Reply {
    bool answered = false;  // false: no HTTP answer at all
    int status = 0;
    std::string body;
    std::string contentType;
    json value;  // the body parsed; discarded when it is not JSON
};

// Builds a new client for each call, so tests may call it from several threads at once. An HTTP
// error status fills the Reply just as a 200 does; the caller has to check it.
Reply send(const DevService& service, const std::string& method, const std::string& path,
           const std::string& body = "", const httplib::Headers& headers = {}) {
    auto client = service.client();
    // The path must go out exactly as written. If httplib encoded it, the request log test and the
    // "%2e%2e" paths of the download test would send something else.
    client->set_url_encode(false);
    httplib::Request request;
    request.method = method;
    request.path = path;
    request.headers = headers;
    request.body = body;
    if (!body.empty()) {
        request.set_header("Content-Type", "application/json");
    }
    const auto result = client->send(request);
    Reply reply;
    // The result is empty when no response arrived, for instance because the service closed the
    // connection. The Reply then keeps its defaults.
    if (result) {
        reply.answered = true;
        reply.status = result->status;
        reply.body = result->body;
        reply.contentType = result->get_header_value("Content-Type");
        // The last argument turns parse exceptions off: an HTML page or an empty body gives a
        // discarded value instead of ending the test.
        reply.value = json::parse(reply.body, nullptr, false);
    }
    return reply;
}

// dump() throws on strings that are not valid UTF-8, so tests of malformed bodies hand their raw
// bytes to send() instead.
Reply post(const DevService& service, const std::string& path, const json& body) {
    return send(service, "POST", path, body.dump());
}

// Wall-clock seconds, to compare with the validity times in user records. Elapsed time is measured
// with the steady Clock, which clock adjustments do not move.
std::int64_t unixNow() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// One service process is shared by all tests of the suite and reset before each of them. A test
// must therefore not stop it, and must create the users, devices and overrides it relies on.
class DevServiceTest : public ::testing::Test {
protected:
    // A failed start is printed and leaves the pointer null, so each test then reports the failure
    // in SetUp.
    static void SetUpTestSuite() {
        try {
            service = new DevService();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
    }
    static void TearDownTestSuite() {
        delete service;
        service = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test dereferences the
        // null pointer.
        ASSERT_NE(service, nullptr) << "the local service did not start";
        service->reset();
    }

    // The default key is worked out at each call. The device id is the same one loginByUid sends,
    // so the two bodies describe one device.
    static json registerBody(const std::string& key = DevService::keyField()) {
        return {{"key", key},
                {"uuid", "02:42:ac:11:00:02"},
                {"platform_id", "kestrix.2021"},
                {"package_id", "com.larkhaven.linux"}};
    }

    // Returns the uid as the JSON value the service sent, keeping its type. The check is an EXPECT
    // because gtest's ASSERT macros need a function returning void.
    static json registerDevice() {
        const Reply reply = post(*service, "/v2/user/register", registerBody());
        EXPECT_EQ(reply.value["code"], 200) << reply.body;
        return reply.value["data"]["uid"];
    }

    // Takes the uid as JSON so that a test can send a number, the same number as a string, or an
    // id such as "u-77".
    static json loginByUid(const json& uid) {
        return {{"key", DevService::keyField()},
                {"uuid", "02:42:ac:11:00:02"},
                {"uid", uid},
                {"platform_id", "kestrix.2021"},
                {"package_id", "com.larkhaven.linux"}};
    }

    // Static because SetUpTestSuite runs before any fixture object exists. The suite owns the
    // process through this pointer and deletes it in TearDownTestSuite.
    static inline DevService* service = nullptr;
};

TEST_F(DevServiceTest, KeyedEndpoints_RefuseAnyKeyButTheCipherTextOfTheAccessKey) {
    const std::string key = DevService::keyField();
    // The same key broken by CR LF after 10 characters and ended by LF, as wrapped Base64 text may
    // arrive. The service has to ignore the breaks.
    const std::string keyWithBreaks = key.substr(0, 10) + "\r\n" + key.substr(10) + "\n";
    struct Case {
        const char* path;
        json body;  // "key" is filled in
        int codeWithGoodKey;
    };
    // The last number is the endpoint's own answer once the key is accepted. A 404 for uid 999 or
    // a 401 for an unknown email proves as well as a 200 that the request got past the key check.
    const Case cases[] = {
        {"/v2/user/register", registerBody(), 200},
        {"/v2/user/login", loginByUid(999), 404},
        {"/v2/user/login",
         {{"email", "nobody@example.com"},
          {"password", "x"},
          {"uuid", "u"},
          {"platform_id", "kestrix.2021"},
          {"package_id", "p"}},
         401},
        {"/v2/user/logout", {{"uid", 1}, {"uuid", "u"}, {"package_id", "p"}}, 200},
        {"/v2/node/register", {{"uid", 1}, {"uuid", "u"}, {"ip", "127.0.0.2"}}, 200},
        {"/v2/node/all", {{"uid", 1}}, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body.dump());
        // The third wrong key is the right one short of its last two characters, so comparing a
        // prefix would not be enough to refuse it.
        for (const std::string& wrong :
             {std::string("wrong"), std::string(""), key.substr(0, key.size() - 2)}) {
            json body = c.body;
            body["key"] = wrong;
            const Reply reply = post(*service, c.path, body);
            // Compares the whole body, so a refusal that also carried data would fail.
            EXPECT_EQ(reply.value, json({{"code", 403}, {"message", "invalid key"}}));
        }
        // Starts again from the case's body, which the loop above left unchanged because it worked
        // on copies.
        json body = c.body;
        body["key"] = keyWithBreaks;
        EXPECT_EQ(post(*service, c.path, body).value["code"], c.codeWithGoodKey);
    }
}

TEST_F(DevServiceTest, BadRequests_GetAJsonErrorAndTheServiceKeepsServing) {
    struct Case {
        const char* method;
        const char* path;
        std::string body;
        int httpStatus;
        int code;
    };
    const std::string key = DevService::keyField();
    // The bodies go from not JSON at all, through JSON that is no object and bytes that are not
    // UTF-8, to members that are missing or of the wrong type. The uid {{"a", 1}} becomes the
    // object {"a": 1}, neither number nor string. An unknown path gives 404, a known path with the
    // wrong method 405, and the 2 MiB body 413.
    const Case cases[] = {
        {"POST", "/v2/user/register", "", 400, 400},
        {"POST", "/v2/user/register", "not json", 400, 400},
        {"POST", "/v2/user/register", "{\"key\": ", 400, 400},
        {"POST", "/v2/user/register", "[1, 2]", 400, 400},
        {"POST", "/v2/user/register", "\"text\"", 400, 400},
        {"POST", "/v2/user/register", "{\"key\": \"\xff\xfe\"}", 400, 400},
        {"POST", "/v2/user/register", "{\"key\": 5}", 400, 400},
        {"POST", "/v2/user/register", "{\"key\": \"" + key + "\"}", 400, 400},
        {"POST", "/v2/user/login",
         json({{"key", key},
               {"uuid", "u"},
               {"uid", {{"a", 1}}},
               {"platform_id", "p"},
               {"package_id", "q"}})
             .dump(),
         400, 400},
        {"POST", "/v2/user/qr_code_login", "{\"code\": null}", 400, 400},
        {"POST", "/v2/manage/version", "{\"package_id\": 1, \"uuid\": \"u\"}", 400, 400},
        {"POST", "/control/override", "{\"path\": \"/v2/user/login\", \"delay_ms\": -5}", 400, 400},
        {"POST", "/control/qr", "{\"code\": \"c\", \"action\": \"shrug\"}", 400, 400},
        {"POST", "/v2/no/such/endpoint", "{}", 404, 404},
        {"GET", "/v2/user/login", "", 405, 405},
        {"POST", "/v2/user/qr_code", "{}", 405, 405},
        {"POST", "/v2/user/register", std::string(2 * 1024 * 1024, '{'), 413, 413},
    };
    for (const Case& c : cases) {
        // Cuts the body to 60 characters, since the last case would otherwise put two million
        // braces into a failure message.
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.substr(0, 60));
        const Reply reply = send(*service, c.method, c.path, c.body);
        ASSERT_TRUE(reply.answered);
        EXPECT_EQ(reply.status, c.httpStatus);
        EXPECT_EQ(reply.contentType, "application/json");
        // Fatal, because looking up a member by name in a const value that is not an object
        // throws.
        ASSERT_TRUE(reply.value.is_object()) << reply.body;
        EXPECT_EQ(reply.value["code"], c.code);
        EXPECT_TRUE(reply.value["message"].is_string() && reply.value["message"] != "");
    }
    // After all the bad requests an ordinary one must still succeed, which shows that none of them
    // brought the service down.
    EXPECT_EQ(send(*service, "GET", "/v2/user/qr_code").value["code"], 200);
}

TEST_F(DevServiceTest, RegisterThenLoginByUid_GivesATrialUserRecord) {
    const json uid = registerDevice();
    ASSERT_TRUE(uid.is_number_integer());
    // Both registrations send the same device id, so the uid belongs to the registration and not
    // to the machine.
    EXPECT_NE(registerDevice(), uid) << "every registration issues a new uid";

    // Logs in with the uid as a number and as text, for example 7 and "7". Both must find the same
    // user.
    for (const json& sent : {uid, json(uid.dump())}) {
        const Reply reply = post(*service, "/v2/user/login", loginByUid(sent));
        ASSERT_EQ(reply.value["code"], 200) << reply.body;
        const json& record = reply.value["data"];
        std::vector<std::string> members;
        // Parsed a second time as ordered_json because plain json sorts its members by name:
        // "email" would come first and the order the service sent would be lost.
        const auto inOrder = nlohmann::ordered_json::parse(reply.body)["data"];
        for (const auto& [name, value] : inOrder.items()) {
            members.push_back(name);
        }
        EXPECT_EQ(members, (std::vector<std::string>{"uid", "email", "member_type", "white_type",
                                                     "member_validity_time"}));
        // The answer holds the number even when the login sent text, as a JSON string does not
        // equal a number.
        EXPECT_EQ(record["uid"], uid);
        EXPECT_EQ(record["email"], "");
        EXPECT_EQ(record["member_type"], 2);
        EXPECT_EQ(record["white_type"], 0);
        // A trial lasts three days, 259200 seconds from now. The 60 seconds of tolerance cover the
        // time between the registration and this check.
        EXPECT_NEAR(record["member_validity_time"].get<double>(), unixNow() + 3 * 24 * 3600, 60);
    }

    // Adding 1000 goes well past the few uids issued in this test, so no user has this one.
    const Reply unknown = post(*service, "/v2/user/login", loginByUid(uid.get<int>() + 1000));
    EXPECT_EQ(unknown.value["code"], 404);
    EXPECT_TRUE(unknown.value["message"].is_string());
}

TEST_F(DevServiceTest, Devices_RememberTheirNodeUntilSignOut) {
    const json uid = registerDevice();
    const std::string key = DevService::keyField();
    const std::string uuid = "02:42:ac:11:00:02";
    EXPECT_EQ(post(*service, "/v2/node/register",
                   {{"key", key}, {"uid", uid}, {"uuid", uuid}, {"ip", "127.0.0.4"}})
                  .value["code"],
              200);
    // The platform and package come from the registration, the node from the call above. The
    // comparison covers the whole list, so a second entry for the same device would fail too.
    json device = {{"uuid", uuid},
                   {"uid", uid},
                   {"platform_id", "kestrix.2021"},
                   {"package_id", "com.larkhaven.linux"},
                   {"node_ip", "127.0.0.4"},
                   {"signed_in", true}};
    EXPECT_EQ(service->devices(), json::array({device}));

    // Signs out with another package_id than the device registered with. The device is still
    // found, and its record keeps the old package.
    EXPECT_EQ(post(*service, "/v2/user/logout",
                   {{"key", key}, {"uid", uid}, {"uuid", uuid}, {"package_id", "p"}})
                  .value["code"],
              200);
    // Signing out does not remove the device from the list; it clears the node and the flag and
    // leaves the rest as it was.
    device["node_ip"] = "";
    device["signed_in"] = false;
    EXPECT_EQ(service->devices(), json::array({device}));
}

TEST_F(DevServiceTest, LoginByEmail_NeedsTheRightPasswordAndNeverLogsSecrets) {
    const std::string password = "pw-never-logged-7";
    // This uid is a string, unlike those issued by registration, so code that handles uids must
    // not assume a number.
    const json added = service->addUser({{"email", "ada@example.com"},
                                         {"password", password},
                                         {"uid", "u-77"},
                                         {"member_type", 1},
                                         {"white_type", 1},
                                         {"member_validity_time", 2000000000}});
    // What addUser returns, and what a login gives, is the record without the password.
    const json expected = {{"uid", "u-77"},
                           {"email", "ada@example.com"},
                           {"member_type", 1},
                           {"white_type", 1},
                           {"member_validity_time", 2000000000}};
    EXPECT_EQ(added, expected);

    // Differs from the id in the other request bodies, so that the search of the log below looks
    // for this login's own device.
    const std::string deviceId = "02:42:ac:11:00:77";
    const auto login = [&](const std::string& email, const std::string& pw) {
        return post(*service, "/v2/user/login",
                    {{"email", email},
                     {"password", pw},
                     {"key", DevService::keyField()},
                     {"uuid", deviceId},
                     {"platform_id", "kestrix.2021"},
                     {"package_id", "p"}})
            .value;
    };
    EXPECT_EQ(login("ada@example.com", password)["data"], expected);
    // A user added with an email can also log in by uid alone, without the password.
    EXPECT_EQ(post(*service, "/v2/user/login", loginByUid("u-77")).value["data"], expected);
    // A wrong password and an unknown email get the same code, so the code does not tell which
    // emails exist.
    for (const json& refused :
         {login("ada@example.com", "wrong"), login("bob@example.com", password)}) {
        EXPECT_EQ(refused["code"], 401);
        EXPECT_TRUE(refused["message"].is_string());
    }

    const std::string output = service->output();
    // Shows first that the logins were logged at all; without this line the three checks for
    // absent text would pass on an empty log.
    EXPECT_NE(output.find("POST /v2/user/login"), std::string::npos) << output;
    EXPECT_EQ(output.find(password), std::string::npos) << output;
    EXPECT_EQ(output.find(DevService::keyField()), std::string::npos) << output;
    EXPECT_EQ(output.find(deviceId), std::string::npos) << output;
}

TEST_F(DevServiceTest, Overrides_AnswerWithACodeARawBodyOrNothingThenStep) {
    const json version = {{"package_id", "p"}, {"uuid", "u"}};

    // Overrides for one path queue up in the order they were added, and each is used up after its
    // "times". The four requests below therefore meet 500, then 502, then a dropped connection,
    // then the normal answer.
    service->override({{"path", "/v2/manage/version"},
                       {"code", 500},
                       {"message", "maintenance"},
                       {"http_status", 500},
                       {"times", 1}});
    service->override({{"path", "/v2/manage/version"},
                       {"body", "<html>Bad gateway</html>"},
                       {"http_status", 502},
                       {"times", 1}});
    service->override({{"path", "/v2/manage/version"}, {"drop", true}, {"times", 1}});

    const Reply coded = post(*service, "/v2/manage/version", version);
    EXPECT_EQ(coded.status, 500);
    EXPECT_EQ(coded.value, json({{"code", 500}, {"message", "maintenance"}}));

    const Reply raw = post(*service, "/v2/manage/version", version);
    EXPECT_EQ(raw.status, 502);
    EXPECT_EQ(raw.body, "<html>Bad gateway</html>");
    // The raw body reaches the client untouched and is not wrapped in the usual JSON form.
    EXPECT_TRUE(raw.value.is_discarded());

    EXPECT_FALSE(post(*service, "/v2/manage/version", version).answered);

    EXPECT_EQ(post(*service, "/v2/manage/version", version).value["data"]["current_version"],
              "1.3.0");
}

TEST_F(DevServiceTest, Overrides_DelayOnlyThenAnswerAndUnlimitedOnesLastUntilReset) {
    // With only a delay given, the real endpoint still answers once the time has passed.
    service->override({{"path", "/v2/user/qr_code"}, {"delay_ms", 600}, {"times", 1}});
    const auto start = Clock::now();
    const Reply delayed = send(*service, "GET", "/v2/user/qr_code");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(600));
    EXPECT_EQ(delayed.value["code"], 200);

    // Without "times" an override does not run out, which the three rounds below show. The first
    // sets just a status; the second gives an empty body, which must count as a body and not as
    // none given.
    service->override({{"path", "/KestrixInstaller.exe"}, {"http_status", 403}});
    service->override({{"path", "/v2/user/qr_code"}, {"body", ""}, {"http_status", 200}});
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(send(*service, "GET", "/KestrixInstaller.exe").status, 403);
        const Reply empty = send(*service, "GET", "/v2/user/qr_code");
        EXPECT_EQ(empty.status, 200);
        EXPECT_EQ(empty.body, "");
    }
    service->reset();
    // No such file was placed in the download folder, so the ordinary answer is 404 and the 403
    // came from the override.
    EXPECT_EQ(send(*service, "GET", "/KestrixInstaller.exe").status, 404);
    EXPECT_EQ(send(*service, "GET", "/v2/user/qr_code").value["code"], 200);
}

TEST_F(DevServiceTest, RequestLog_KeepsEachRequestByteForByte) {
    const std::string host = "api.kestrix.localhost:" + std::to_string(service->port());
    // Double spaces, a line feed and a two-byte UTF-8 letter: a log that parsed the JSON and wrote
    // it out again would not give back these bytes.
    const std::string body =
        "{\"email\": \"z\xc3\xbc@example.com\",  \"password\":\"p\",\n\"key\": \"k\"}";
    send(*service, "POST", "/v2/user/login", body, {{"Host", host}});
    send(*service, "GET", "/v2/user/qr_code?a=1&b=%20", "", {{"Host", host}});
    // No Host header is given here, so the client fills in its own address and port, which the
    // third expected entry holds.
    send(*service, "GET", "/Kestrix%20Installer.dmg");
    // The log expected below has three entries, so this control call must not appear in it.
    service->addUser({{"email", "x@example.com"}});

    const json expected = json::array({
        {{"method", "POST"},
         {"path", "/v2/user/login"},
         {"query", ""},
         {"body", body},
         {"host", host}},
        {{"method", "GET"},
         {"path", "/v2/user/qr_code"},
         {"query", "a=1&b=%20"},
         {"body", ""},
         {"host", host}},
        {{"method", "GET"},
         {"path", "/Kestrix%20Installer.dmg"},
         {"query", ""},
         {"body", ""},
         {"host", "127.0.0.1:" + std::to_string(service->port())}},
    });
    EXPECT_EQ(service->requests(), expected);
    service->reset();
    EXPECT_EQ(service->requests(), json::array());
}

TEST_F(DevServiceTest, QrCode_AnswersPollsAsThePhoneDecides) {
    const json user = service->addUser({{"email", "qr@example.com"}, {"member_type", 1}});
    const auto newCode = [] {
        // The service pointer is static, so the lambda can use it without a capture.
        const Reply reply = send(*service, "GET", "/v2/user/qr_code");
        EXPECT_TRUE(reply.value["data"]["code"].is_string()) << reply.body;
        return reply.value["data"]["code"].get<std::string>();
    };
    // The outer code is 200 whatever the phone has decided; the decision is inside "data".
    const auto poll = [](const std::string& code) {
        const Reply reply = post(*service, "/v2/user/qr_code_login", {{"code", code}});
        EXPECT_EQ(reply.value["code"], 200) << reply.body;
        return reply.value["data"];
    };

    const std::string confirmed = newCode();
    const std::string refused = newCode();
    const std::string expired = newCode();
    EXPECT_NE(confirmed, refused);
    // Status 2 means that nobody has decided yet. The later polls give 1 for confirmed and 3 for
    // refused.
    EXPECT_EQ(poll(confirmed), json({{"status", 2}}));

    service->qr({{"code", confirmed}, {"action", "confirm"}, {"uid", user["uid"]}});
    service->qr({{"code", refused}, {"action", "refuse"}});
    service->qr({{"code", expired}, {"action", "expire"}});
    // A confirmed poll returns the user's record with the status added, so the client needs no
    // further login call.
    json withStatus = user;
    withStatus["status"] = 1;
    EXPECT_EQ(poll(confirmed), withStatus);
    EXPECT_EQ(poll(refused), json({{"status", 3}}));
    EXPECT_EQ(poll(expired), json::object());
    // A code that was not issued looks the same as an expired one, an empty object, and polling it
    // does not add it to the list checked next.
    EXPECT_EQ(poll("never-issued"), json::object());

    EXPECT_EQ(service->qrCodes(), json::array({{{"code", confirmed}, {"status", "confirmed"}},
                                               {{"code", refused}, {"status", "refused"}},
                                               {{"code", expired}, {"status", "expired"}}}));
    // The control call reports a failure by throwing. The second call names a code already refused
    // and a uid that no user has.
    EXPECT_THROW(service->qr({{"code", "never-issued"}, {"action", "refuse"}}), std::runtime_error);
    EXPECT_THROW(service->qr({{"code", refused}, {"action", "confirm"}, {"uid", 424242}}),
                 std::runtime_error);
}

TEST_F(DevServiceTest, VersionConfigAndNodes_AnswerWhatTheClientReads) {
    const json version = {{"package_id", "p"}, {"uuid", "u"}};
    EXPECT_EQ(post(*service, "/v2/manage/version", version).value["data"],
              json({{"current_version", "1.3.0"}}));
    service->setVersion("1.10.0");
    EXPECT_EQ(post(*service, "/v2/manage/version", version).value["data"]["current_version"],
              "1.10.0");

    // The configuration arrives as a JSON string whose text is itself JSON, so it has to be parsed
    // a second time.
    const json config =
        post(*service, "/v2/manage/get_config", {{"package_id", "p"}}).value["data"];
    ASSERT_TRUE(config.is_string());
    EXPECT_TRUE(json::parse(config.get<std::string>()).is_object());

    // The expected nodes are read from the file itself, so editing that file does not break the
    // comparison, while the loop still requires the members listed there.
    const json nodes = json::parse(readFile(test::paths::devNodes));
    const Reply all = post(*service, "/v2/node/all", {{"key", DevService::keyField()}, {"uid", 1}});
    EXPECT_EQ(all.value["data"], nodes);
    for (const json& node : nodes) {
        for (const char* member : {"id", "name", "country", "ip", "host", "port"}) {
            EXPECT_TRUE(node.contains(member)) << node.dump();
        }
    }
}

TEST_F(DevServiceTest, DownloadSite_ServesItsFilesAndNothingOutsideTheFolder) {
    std::string installer(300 * 1024, '\0');
    for (std::size_t i = 0; i < installer.size(); ++i) {
        // The values repeat every 251 bytes, a prime, so the pattern does not line up with
        // power-of-two blocks and a swapped or repeated block shows. It includes zero bytes, which
        // would cut the file short if it were handled as a C string.
        installer[i] = static_cast<char>(i * 7 % 251);
    }
    writeFile(service->downloads() / "KestrixInstaller.dmg", installer);
    writeFile(service->downloads() / "empty.bin", "");

    const Reply file = send(*service, "GET", "/KestrixInstaller.dmg");
    EXPECT_EQ(file.status, 200);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 300 KiB of binary data.
    EXPECT_TRUE(file.body == installer) << "the file arrived changed";
    const Reply empty = send(*service, "GET", "/empty.bin");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");

    const Reply missing = send(*service, "GET", "/KestrixInstaller.exe");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.value["code"], 404);

    // deploy.json lies next to the download folder.
    for (const char* path :
         {"/../deploy/deploy.json", "/..%2Fdeploy%2Fdeploy.json", "/%2e%2e/deploy/deploy.json",
          "/..", "/%2E%2E", "/", "/KestrixInstaller.dmg%00.txt", "/deploy%5C..%5Cdeploy.json"}) {
        // The paths climb out with plain dots, with encoded dots and slashes, and with
        // backslashes; "%00" puts a zero byte after the name of a file that exists. send() passes
        // them on without encoding them again.
        SCOPED_TRACE(path);
        const Reply refused = send(*service, "GET", path);
        ASSERT_TRUE(refused.answered);
        // Any error status will do, as the paths may be refused for different reasons. The body is
        // checked as well, so that an error page cannot carry the file's content.
        EXPECT_GE(refused.status, 400);
        EXPECT_EQ(refused.body.find("common_key"), std::string::npos);
    }
}

TEST_F(DevServiceTest, ConcurrentRequests_AreServedWhileOneIsHeldBack) {
    service->override({{"path", "/v2/manage/version"},
                       {"delay_ms", test::scaled(std::chrono::milliseconds(3000)).count()},
                       {"times", 1}});
    // std::launch::async forces a thread of its own. A deferred call would not start until get(),
    // and nothing would be held back meanwhile.
    auto held = std::async(std::launch::async, [] {
        return post(*service, "/v2/manage/version", {{"package_id", "p"}, {"uuid", "u"}});
    });
    // Gives the held request time to reach the service before the others start.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const auto start = Clock::now();
    std::vector<std::future<Reply>> others;
    for (int i = 0; i < 6; ++i) {
        others.push_back(std::async(std::launch::async,
                                    [] { return send(*service, "GET", "/v2/user/qr_code"); }));
    }
    for (auto& other : others) {
        EXPECT_EQ(other.get().value["code"], 200);
    }
    // Unscaled, the held answer still needs about 2800 ms at this point. Requests queued behind it
    // would miss the 2000 ms limit, so passing means they were served alongside it.
    EXPECT_LT(Clock::now() - start, test::scaled(std::chrono::milliseconds(2000)));
    // A wait of zero only asks for the state: the first request must still be open now that the
    // six others are done.
    EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(held.get().value["code"], 200);
}

TEST(DevServiceProcess, Sigterm_EndsItPromptlyEvenWithAnAnswerHeldBack) {
    // Uses its own process, because stopping the one shared by the suite would fail the tests that
    // follow.
    DevService own;
    own.override({{"path", "/v2/user/qr_code"}, {"delay_ms", 60000}});
    auto held =
        std::async(std::launch::async, [&] { return send(own, "GET", "/v2/user/qr_code"); });
    // The request must be waiting inside the service before the signal is sent, or there would be
    // no held answer to interrupt.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const auto start = Clock::now();
    EXPECT_EQ(own.stop(), 0) << own.output();
    // The delay is 60 seconds, so ending within 4 means that the service did not wait for it. The
    // client then sees a closed connection and no answer.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    EXPECT_FALSE(held.get().answered);
}

// The lower-case hex SHA-224 of `text`, as trojan keeps passwords.
std::string sha224Hex(const std::string& text) {
    // The buffer fits the longest digest OpenSSL has; the call sets size to the 28 bytes of
    // SHA-224, which become 56 characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha224(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        // The high half of the byte comes first: 0xaf gives index 10, then 15, hence "af".
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

// Registers an existing uid on a chosen node and returns the whole reply, so a test can look at a
// refusal. The DevService method of the same name takes just the device id and returns a uid.
Reply registerOnNode(const DevService& service, const json& uid, const std::string& uuid,
                     const std::string& ip) {
    return post(service, "/v2/node/register",
                {{"key", DevService::keyField()}, {"uid", uid}, {"uuid", uuid}, {"ip", ip}});
}

// The list must hold no empty string, because find() locates that in any output and the check
// would fail.
void expectNoneShown(const std::string& output, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        EXPECT_EQ(output.find(secret), std::string::npos) << secret << " is shown:\n" << output;
    }
}

TEST(DevServiceTrojanDb, Registration_AddsTheDeviceOnceWithoutQuotaAndLeavesItsCountersAlone) {
    // Declared before the service so that it is destroyed after it, and the database is there for
    // as long as the service runs.
    TrojanUserDb db;
    DevService service(std::nullopt, DevService::Relay::Off, db.serviceOptions());
    const std::string first = "02:42:ac:11:00:31";
    const std::string second = "02:42:ac:11:00:32";

    const json uid = service.registerOnNode(first);
    auto rows = db.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].username, uid.dump());
    // The row is tied to the device id: its hash is the password, while the uid is just the user
    // name.
    EXPECT_EQ(rows[0].password, sha224Hex(first));
    // In trojan a negative quota means unlimited traffic.
    EXPECT_EQ(rows[0].quota, -1);
    EXPECT_EQ(rows[0].download, 0u);
    EXPECT_EQ(rows[0].upload, 0u);

    // What the relays have counted stays when the device comes again: on
    // another node, and as a new user of the same machine.
    db.execute("UPDATE trojan.users SET download = 5000, upload = 700");
    EXPECT_EQ(registerOnNode(service, uid, first, "127.0.0.3").value["code"], 200);
    service.registerOnNode(first);
    rows = db.rows();
    ASSERT_EQ(rows.size(), 1u);
    // The row still has the first uid although the last call registered the device anew. It is
    // found by its password hash and is neither replaced nor doubled.
    EXPECT_EQ(rows[0].username, uid.dump());
    EXPECT_EQ(rows[0].quota, -1);
    EXPECT_EQ(rows[0].download, 5000u);
    EXPECT_EQ(rows[0].upload, 700u);

    service.registerOnNode(second);
    rows = db.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].password, sha224Hex(second));
    EXPECT_EQ(rows[1].quota, -1);

    auto secrets = db.secrets();
    // The hashes count as secrets too, as they are what the database stores to recognise a device.
    secrets.insert(secrets.end(), {first, second, sha224Hex(first), sha224Hex(second)});
    expectNoneShown(service.output(), secrets);
}

TEST(DevServiceTrojanDb, UnreachableDatabase_FailsThatRegistrationAloneAndIsLoggedWithoutSecrets) {
    TempDir dir;
    const fs::path options = dir.path() / "trojan.cnf";
    const std::string dbPassword = "db-pass-never-shown-4711";
    // Nothing listens on the port.
    writeFile(options, "[client]\nhost=127.0.0.1\nport=" + std::to_string(freePort()) +
                           "\nuser=kestrix\npassword=" + dbPassword + "\ndatabase=trojan\n");
    // Other users must have no access to the file, or the service would refuse to start, as the
    // next test shows.
    fs::permissions(options, fs::perms::owner_read | fs::perms::owner_write);
    DevService service(std::nullopt, DevService::Relay::Off, options);
    const std::string uuid = "02:42:ac:11:00:33";
    // Creating a user succeeds without the database; it is needed when the device is registered on
    // a node.
    const json uid = post(service, "/v2/user/register",
                          {{"key", DevService::keyField()},
                           {"uuid", uuid},
                           {"platform_id", "kestrix.2021"},
                           {"package_id", "com.larkhaven.linux"}})
                         .value["data"]["uid"];

    const Reply refused = registerOnNode(service, uid, uuid, "127.0.0.2");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.value["code"], 503) << refused.body;
    EXPECT_TRUE(refused.value["message"].is_string());
    // Not registered, so the service's own relay would not carry it either.
    EXPECT_EQ(service.devices()[0]["node_ip"], "");

    // The failure stays with that one request: the same user can still fetch the node list.
    EXPECT_EQ(post(service, "/v2/node/all", {{"key", DevService::keyField()}, {"uid", uid}})
                  .value["code"],
              200);
    const std::string output = service.output();
    // The log must mention the failure, so that the absence of secrets is checked on output that
    // covers it.
    EXPECT_NE(output.find("trojan-db: a device was not added"), std::string::npos) << output;
    expectNoneShown(output, {uuid, sha224Hex(uuid), dbPassword});
}

TEST(DevServiceTrojanDb, OptionFileOpenToOthersOrMissing_StopsTheServiceAtStart) {
    TempDir dir;
    const fs::path file = dir.path() / "trojan.cnf";
    writeFile(file, "[client]\npassword=db-pass-never-shown-4711\n");
    const auto owner = fs::perms::owner_read | fs::perms::owner_write;
    struct Case {
        fs::path path;
        fs::perms mode;
        std::string said;
    };
    // The owner's read and write bits make 0600. Adding group read (040) gives 0640, and adding
    // write for others (02) gives 0602, the modes the messages must name.
    const Case cases[] = {
        {file, owner | fs::perms::group_read, "open to others (mode 0640)"},
        {file, owner | fs::perms::others_write, "open to others (mode 0602)"},
        {dir.path() / "missing.cnf", owner, "cannot read the trojan database option file"},
    };
    for (const Case& c : cases) {
        // Sets the mode on the existing file even in the third case, whose own path does not
        // exist.
        fs::permissions(file, c.mode);
        try {
            DevService service(std::nullopt, DevService::Relay::Off, c.path);
            // Reached when the constructor did not throw. The failure is recorded and the
            // remaining cases still run.
            ADD_FAILURE() << "the service started with " << c.path;
        } catch (const std::runtime_error& error) {
            const std::string said = error.what();
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
            // "never-shown" is part of the password in the file, so the message may name the
            // problem but must not quote the content.
            EXPECT_EQ(said.find("never-shown"), std::string::npos) << said;
        }
    }
}

}  // namespace
}  // namespace kestrix::test
