/*
 * Drives the QR-code sign-in worker against a test service and checks the events it posts, the
 * requests it makes and the files it leaves on disk. Two tests run the flow on a thread of its own
 * in real time, because a phone's answer or a cancel has to arrive while the worker is polling.
 * The others run it to its end on the test's thread over a manual clock. A full flow posts one
 * event when the code is ready and one at its end, so the number of events shows how far it came.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "src/api/ApiEvent.h"
#include "src/api/ApiThread.h"
#include "src/fileTools/FileTool.h"
#include "src/settings/Settings.h"
#include "tests/support/DevService.h"
#include "tests/support/ServiceClient.h"

namespace kestrix {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::CapturingTarget;
using test::DevService;
using test::ServiceClient;

class QrSignIn : public test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // The time is global and outlives a test. A value left by an earlier one could make the
        // flow reuse a code, and the request counts would then depend on the order of the tests.
        g_last_request_code_time = 0;
    }
    void TearDown() override {
        // The clock is static too; a manual one left in place would reach later tests that count
        // on real waiting.
        ApiThread::setClock(nullptr);
        ServiceTest::TearDown();
    }
    bool qrFilesExist() const {
        // True while either file is left: a false result proves that both are gone, a true one
        // only that one of them remains.
        return fs::exists(Settings::VAN_QRCODE_PATH) || fs::exists(Settings::VAN_QRCODE_CODE_PATH);
    }
    int codeRequests() {
        int count = 0;
        for (const auto& request : service->requests()) {
            // The bool adds 0 or 1. The path must match as a whole, or polls of
            // /v2/user/qr_code_login would be counted as code requests.
            count += request["path"] == "/v2/user/qr_code";
        }
        return count;
    }
    // Runs the whole flow on this thread over a clock that never waits.
    std::vector<ApiEvent> runWithManualClock() {
        ApiThread::setClock(std::make_shared<test::ManualClock>());
        CapturingTarget target;
        // Calls run() directly instead of start(), so the events are complete on return. Nothing
        // can answer or cancel meanwhile; a test sets the service's answers beforehand.
        ApiThread(EVENT_QRCODE_LOGIN_ID, Json::object(), &target).run();
        return target.events();
    }
};

TEST_F(QrSignIn, PhoneAnswersEndTheFlowAndLeaveNoQrFiles) {
    const auto user = service->addUser({{"email", "phone@example.com"}, {"password", "pw"},
                                        {"member_type", 1}, {"white_type", 0},
                                        {"member_validity_time", 2000000000}});
    struct Case {
        std::string action;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {"confirm", 200, ""},
        {"refuse", 408, "qrcode login failed"},
        {"expire", 408, "qrcode has expired"},
    };
    for (const auto& c : cases) {
        // Each row begins like the first flow of a process, whatever became of the code of the row
        // before.
        g_last_request_code_time = 0;
        CapturingTarget target;
        ApiThread::start(EVENT_QRCODE_LOGIN_ID, Json::object(), &target);
        // The image is read only after this event, which tells that the code has arrived; reading
        // it sooner would race with the worker.
        auto events = target.waitFor(1);
        ASSERT_EQ(events.size(), 1u) << c.action;
        EXPECT_EQ(events[0].data, (Json{{"code", 200}, {"data", {{"type", CODE_REQUEST_SUCCESS}}}}));

        // The phone scans the image and answers for its user.
        const std::string payload = test::scannedQrText(Settings::VAN_QRCODE_PATH);
        ASSERT_NE(payload.find('\n'), std::string::npos) << "a payload of several lines";
        // The payload comes from the image and not from the service, so a wrongly drawn image
        // fails here as well.
        service->qr({{"payload", payload}, {"action", c.action}, {"uid", user["uid"]}});

        events = target.waitFor(2);
        ASSERT_EQ(events.size(), 2u) << c.action;
        const Json& result = events[1].data;
        EXPECT_EQ(result["code"], c.code) << c.action;
        if (c.code == 200) {
            EXPECT_EQ(result["data"]["type"], CODE_LOGIN_SUCCESS);
            // The event's data holds the service's whole answer, which has a data object of its
            // own, so status lies three levels down.
            EXPECT_EQ(result["data"]["data"]["data"]["status"], 1);
            EXPECT_EQ(result["data"]["data"]["data"]["uid"], Json(user["uid"]));
        } else {
            // Compared as a whole, so that a surplus key fails as much as a wrong value.
            EXPECT_EQ(result, (Json{{"code", 408}, {"message", c.message},
                                    {"data", {{"type", CODE_FAILED}}}}));
        }
        EXPECT_FALSE(qrFilesExist()) << c.action;
    }
}

TEST_F(QrSignIn, CancelAndRestartWithinTwoMinutesReusesCodeAndImage) {
    CapturingTarget first;
    auto worker = ApiThread::start(EVENT_QRCODE_LOGIN_ID, Json::object(), &first);
    ASSERT_EQ(first.waitFor(1).size(), 1u);
    // Both files are read before the cancel and the second flow, so the later comparison would
    // show a rewrite by either.
    const std::string image = test::readFile(Settings::VAN_QRCODE_PATH);
    const std::string codeFile = test::readFile(Settings::VAN_QRCODE_CODE_PATH);
    worker->cancel();

    CapturingTarget second;
    auto again = ApiThread::start(EVENT_QRCODE_LOGIN_ID, Json::object(), &second);
    ASSERT_EQ(second.waitFor(1).size(), 1u);
    again->cancel();
    // Two flows but one request: the second took up the code that the first had asked for moments
    // before.
    EXPECT_EQ(codeRequests(), 1);
    EXPECT_EQ(test::readFile(Settings::VAN_QRCODE_PATH), image);
    EXPECT_EQ(test::readFile(Settings::VAN_QRCODE_CODE_PATH), codeFile);

    // A cancelled worker posts nothing more and leaves the files for the next flow.
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(first.events().size(), 1u);
    EXPECT_EQ(second.events().size(), 1u);
    EXPECT_TRUE(qrFilesExist());
}

TEST_F(QrSignIn, FirstFlowOfTheProcessDropsCodeLeftByAnEarlierRun) {
    // The request time is 0 here, as in a new process, so the flow must not take this file for a
    // code of its own.
    FileTool::saveJson({{"code", "left-over"}}, Settings::VAN_QRCODE_CODE_PATH.string());
    // Empty data counts as expired and ends the flow at its first poll. That makes the poll the
    // last request recorded, and its body shows which code was used.
    service->override({{"path", "/v2/user/qr_code_login"}, {"body", R"({"code": 200, "data": {}})"}});
    runWithManualClock();
    EXPECT_EQ(codeRequests(), 1);
    const auto polls = service->requests();
    EXPECT_EQ(Json::parse(polls.back()["body"].get<std::string>())["code"].get<std::string>()
                  .find("left-over"),
              std::string::npos);
}

TEST_F(QrSignIn, PollAnswersDecideTheEnding) {
    struct Case {
        std::string pollBody;
        Json expected;  // the final event
        int polls;      // 3 seconds apart: 40 fit in the 120 seconds
    };
    const Json user = {{"uid", 9}, {"email", ""}, {"member_type", 2}, {"white_type", 0},
                       {"member_validity_time", 2000000000}};
    // A status of "1" or 1.0 counts as 1, and the event carries the answer as it came, with the
    // status not converted.
    Json confirmedAsText = {{"code", 200}, {"data", user}};
    confirmedAsText["data"]["status"] = "1";
    Json confirmedAsFloat = {{"code", 200}, {"data", user}};
    confirmedAsFloat["data"]["status"] = 1.0;
    // Status 1 confirms. Status 2 and a failed poll both mean asking again, until 40 polls of 3
    // seconds have used up the 120. An unknown status such as 7 fails at once, and a missing one
    // counts as expired.
    const Case cases[] = {
        {confirmedAsText.dump(),
         {{"code", 200}, {"data", {{"type", CODE_LOGIN_SUCCESS}, {"data", confirmedAsText}}}},
         1},
        {confirmedAsFloat.dump(),
         {{"code", 200}, {"data", {{"type", CODE_LOGIN_SUCCESS}, {"data", confirmedAsFloat}}}},
         1},
        {R"({"code": 200, "data": {"status": "2"}})",
         {{"code", 408}, {"message", "time out"}, {"data", {{"type", CODE_FAILED}}}},
         40},
        {R"({"code": 200, "data": {"status": 2.0}})",
         {{"code", 408}, {"message", "time out"}, {"data", {{"type", CODE_FAILED}}}},
         40},
        {R"({"code": 500, "message": "poll failed"})",
         {{"code", 408}, {"message", "time out"}, {"data", {{"type", CODE_FAILED}}}},
         40},
        {R"({"code": 200, "data": {"status": 7}})",
         {{"code", 408}, {"message", "qrcode login failed"}, {"data", {{"type", CODE_FAILED}}}},
         1},
        {R"({"code": 200, "data": {}})",
         {{"code", 408}, {"message", "qrcode has expired"}, {"data", {{"type", CODE_FAILED}}}},
         1},
    };
    for (const auto& c : cases) {
        service->reset();
        g_last_request_code_time = 0;
        service->override({{"path", "/v2/user/qr_code_login"}, {"body", c.pollBody}});
        const auto events = runWithManualClock();
        // One event for the code and one for the ending, even after 40 polls: a poll that only
        // says to wait posts nothing.
        ASSERT_EQ(events.size(), 2u) << c.pollBody;
        EXPECT_EQ(events[1].data, c.expected) << c.pollBody;
        EXPECT_FALSE(qrFilesExist()) << c.pollBody;
        int polls = 0;
        for (const auto& request : service->requests()) {
            polls += request["path"] == "/v2/user/qr_code_login";
        }
        EXPECT_EQ(polls, c.polls) << c.pollBody;
    }
}

TEST_F(QrSignIn, FailedCodeRequestIsPostedUnchangedAndMalformedAnswersEndQuietly) {
    service->override({{"path", "/v2/user/qr_code"}, {"code", 503}, {"message", "busy"}});
    auto events = runWithManualClock();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data, (Json{{"code", 503}, {"message", "busy"}}));
    // The time stays 0 after a failed request, so the next flow asks for a code again.
    EXPECT_EQ(g_last_request_code_time, 0);
    EXPECT_FALSE(qrFilesExist());

    struct Case {
        std::string path, body;
        std::size_t events;  // posted before the quiet end
    };
    // No event if the answer to the code request is malformed, one if the code came but a poll
    // cannot be understood. A status of 1.5 must not be cut to 1, which would post a second event.
    const Case cases[] = {
        {"/v2/user/qr_code", R"({"code": 200, "data": {}})", 0},
        {"/v2/user/qr_code", R"({"code": 200, "data": "abc"})", 0},
        {"/v2/user/qr_code", R"({"message": "no code"})", 0},
        {"/v2/user/qr_code_login", R"({"code": 200, "data": [1]})", 1},
        {"/v2/user/qr_code_login", R"({"code": 200, "data": {"status": "soon"}})", 1},
        {"/v2/user/qr_code_login", R"({"code": 200, "data": {"status": null}})", 1},
        {"/v2/user/qr_code_login", R"({"code": 200, "data": {"status": 1.5}})", 1},
        {"/v2/user/qr_code_login", R"({"status": 1})", 1},
    };
    for (const auto& c : cases) {
        service->reset();
        g_last_request_code_time = 0;
        service->override({{"path", c.path}, {"body", c.body}});
        EXPECT_EQ(runWithManualClock().size(), c.events) << c.body;
    }
}

}  // namespace
}  // namespace kestrix
