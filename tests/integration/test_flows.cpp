/*
 * Runs the client's API flows against a test service and checks both ends: which requests arrive,
 * in what order, and which events are posted. runFlow carries out one flow on the test's own
 * thread, so its list of events is complete on return and an empty list proves that nothing was
 * posted. The tests of cancelling and of vanished targets start real workers and wait for them
 * instead. Answers are shaped with service->override before a flow runs, and the uid in Settings
 * shows what a flow stored.
 */
#include <gtest/gtest.h>

#include <new>

#include "src/api/ApiEvent.h"
#include "src/api/ApiThread.h"
#include "src/settings/Settings.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/DevService.h"
#include "tests/support/ServiceClient.h"

namespace kestrix {
namespace {
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::CapturingTarget;
using test::DevService;
using test::ServiceClient;

const std::string kErrInvalid = "The network connection is not available. Please check the network";

class Flows : public test::ServiceTest {
protected:
    void TearDown() override {
        // The clock belongs to the class, not to one worker, so a ManualClock left in place would
        // reach the tests that follow.
        ApiThread::setClock(nullptr);
        ServiceTest::TearDown();
    }

    // Runs the flow on this thread and returns what it posted.
    std::vector<ApiEvent> runFlow(wxEventType id, Json params = Json::object()) {
        CapturingTarget target;
        ApiThread(id, std::move(params), &target).run();
        return target.events();
    }
};

TEST_F(Flows, TrialSignInRegistersThenSignsInWithTheNewUid) {
    const auto events = runFlow(EVENT_UUID_LOGIN_ID);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].GetEventType(), EVENT_UUID_LOGIN_ID);
    EXPECT_EQ(events[0].data["code"], 200);
    // The posted uid must equal the stored one, so the receiver of the event and Settings agree on
    // who is signed in.
    EXPECT_EQ(events[0].data["data"]["uid"], Json(Settings::uid()));
    EXPECT_EQ(paths(), (std::vector<std::string>{"/v2/user/register", "/v2/user/login"}));
}

TEST_F(Flows, FailedRegistrationIsPostedWithoutASignIn) {
    service->override({{"path", "/v2/user/register"}, {"drop", true}});
    const auto events = runFlow(EVENT_UUID_LOGIN_ID);
    ASSERT_EQ(events.size(), 1u);
    // Objects of ordered_json compare as sequences, so the order of the keys counts here as well
    // as their values.
    EXPECT_EQ(events[0].data, (Json{{"code", -1}, {"message", kErrInvalid}}));
    EXPECT_EQ(paths(), (std::vector<std::string>{"/v2/user/register"}));
    EXPECT_EQ(Settings::uid(), -1);
}

TEST_F(Flows, UidSignInAnswered404RegistersAndSignsInAgainWithTheNewUid) {
    Settings::setUid(987654);
    const auto events = runFlow(EVENT_UID_LOGIN_ID);
    ASSERT_EQ(events.size(), 1u);
    // Three requests are made but one event is posted: the 404 and the registration stay inside
    // the flow, and the last sign-in decides the code.
    EXPECT_EQ(events[0].data["code"], 200);
    const auto requests = service->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(Json::parse(requests[0]["body"].get<std::string>())["uid"], 987654);
    EXPECT_EQ(requests[1]["path"], "/v2/user/register");
    EXPECT_NE(Settings::uid(), 987654);
    EXPECT_EQ(Json::parse(requests[2]["body"].get<std::string>())["uid"], Json(Settings::uid()));
}

TEST_F(Flows, UidSignInFailuresArePostedAsTheyCame) {
    struct Case {
        Json registerOverride;  // null: the registration is not reached
        Json loginOverride;
        int postedCode;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        // 404, then the registration fails: its failure is posted
        {{{"path", "/v2/user/register"}, {"code", 503}, {"message", "busy"}},
         {{"path", "/v2/user/login"}, {"code", 404}, {"message", "no such user"}},
         503,
         {"/v2/user/login", "/v2/user/register"}},
        // any failure but 404 is posted without a registration
        {nullptr,
         {{"path", "/v2/user/login"}, {"code", 500}, {"message", "down"}},
         500,
         {"/v2/user/login"}},
    };
    for (const auto& c : cases) {
        // Clears the requests of the case before; otherwise the second case's paths would begin
        // with the first one's login and register.
        service->reset();
        Settings::setUid(5);
        // A null override marks a case that must end before the registration, which the expected
        // paths then confirm.
        if (!c.registerOverride.is_null()) {
            service->override(c.registerOverride);
        }
        service->override(c.loginOverride);
        const auto events = runFlow(EVENT_UID_LOGIN_ID);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].data["code"], c.postedCode);
        EXPECT_EQ(paths(), c.paths);
        // Neither failure may cost the user the stored uid, not even a 404 for it, since no new
        // uid arrived to replace it.
        EXPECT_EQ(Settings::uid(), 5);
    }
}

TEST_F(Flows, EmailSignInLogoutNodesAndNodeRegistrationPostTheirResults) {
    service->addUser({{"email", "vip@example.com"}, {"password", "pw"}, {"member_type", 1},
                      {"white_type", 0}, {"member_validity_time", 2000000000}});
    auto events = runFlow(EVENT_EMAIL_LOGIN_ID, {{"email", "vip@example.com"}, {"password", "pw"}});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data["data"]["member_type"], 1);
    // The test stores the uid itself, so the flows below run with the signed-in user's uid in
    // Settings.
    Settings::setUid(events[0].data["data"]["uid"]);

    events = runFlow(EVENT_EMAIL_LOGIN_ID, {{"email", "vip@example.com"}, {"password", "wrong"}});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].data["code"], 200);

    // The order matters: the nodes are requested before the logout. The node registration further
    // down comes after it and must still succeed.
    for (const auto id : {EVENT_REQUEST_NODES_ID, EVENT_LOGOUT_ID}) {
        events = runFlow(id);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].GetEventType(), id);
        EXPECT_EQ(events[0].data["code"], 200);
    }
    events = runFlow(EVENT_REQUEST_REGISTER_NODE_ID, {{"ip", "127.0.0.3"}});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data["code"], 200);
}

TEST_F(Flows, TimerWithoutDelayNeverPostsAndAutoLogoutComesAfterItsDelayWithoutARequest) {
    const auto clock = std::make_shared<test::ManualClock>();
    ApiThread::setClock(clock);
    // Zero and a negative delay are both tried, so the check cannot be for zero alone.
    for (const long long delay : {0LL, -30LL}) {
        EXPECT_TRUE(runFlow(EVENT_TIMER_ID, {{"cmd", "cmd_auto_logout"}, {"delay", delay}}).empty());
    }
    const auto start = clock->now();
    // 2592000 seconds are 30 days. They pass on the manual clock, so the test does not really
    // wait.
    const auto events = runFlow(EVENT_TIMER_ID, {{"cmd", "cmd_auto_logout"}, {"delay", 2592000}});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].GetEventType(), EVENT_TIMER_ID);
    EXPECT_EQ(events[0].data, (Json{{"code", 200}, {"message", "ok"}, {"cmd", "cmd_auto_logout"}}));
    EXPECT_GE(clock->now() - start, 2592000s);
    // Covers the runs with delay 0 and -30 too, as the service has not been reset since the test
    // began.
    EXPECT_TRUE(service->requests().empty());
    EXPECT_TRUE(runFlow(EVENT_TIMER_ID, {{"cmd", "cmd_unknown"}, {"delay", 5}}).empty());
}

TEST_F(Flows, FailedVerificationCarriesItsCommand) {
    ApiThread::setClock(std::make_shared<test::ManualClock>());
    // A body that is not JSON at all is reported like a lost connection, with code -1. JSON of the
    // wrong shape is treated differently: it posts nothing, as
    // MalformedAnswersEndTheWorkerWithoutPostingOrWriting shows.
    service->override({{"path", "/v2/user/login"}, {"body", "<html>oops</html>"}});
    const auto events = runFlow(EVENT_TIMER_ID, {{"cmd", "cmd_verify_user"}, {"delay", 60}});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data,
              (Json{{"code", -1}, {"message", kErrInvalid}, {"cmd", "cmd_verify_user"}}));
}

TEST_F(Flows, UnknownIdPostsNothingAndCancelDoesNotStopOrdinaryFlows) {
    // wxNewEventType returns an id not used before, so no flow can belong to it.
    EXPECT_TRUE(runFlow(wxNewEventType()).empty());
    EXPECT_TRUE(service->requests().empty());

    CapturingTarget target;
    auto worker = ApiThread::start(EVENT_REQUEST_NODES_ID, Json::object(), &target);
    // Whether the cancel comes before or during the request is left to chance; the result must be
    // posted either way.
    worker->cancel();
    EXPECT_EQ(target.waitFor(1).size(), 1u);
}

TEST_F(Flows, MalformedAnswersEndTheWorkerWithoutPostingOrWriting) {
    ApiThread::setClock(std::make_shared<test::ManualClock>());
    struct Case {
        wxEventType id;
        Json params;
        std::string path;
        std::string body;
    };
    const Json timer = {{"cmd", "cmd_verify_user"}, {"delay", 1}};
    // The empty braces for params give a null Json, not the empty object that runFlow uses by
    // default.
    const std::vector<Case> cases = {
        {EVENT_UUID_LOGIN_ID, {}, "/v2/user/register", R"({"message": "no code"})"},
        {EVENT_UUID_LOGIN_ID, {}, "/v2/user/register", R"({"code": 200, "data": {}})"},
        {EVENT_UUID_LOGIN_ID, {}, "/v2/user/register", R"({"code": 200, "data": [1]})"},
        {EVENT_UUID_LOGIN_ID, {}, "/v2/user/register", R"({"code": 200})"},
        {EVENT_UID_LOGIN_ID, {}, "/v2/user/login", R"({"code": "200"})"},
        {EVENT_UID_LOGIN_ID, {}, "/v2/user/login", R"([200])"},
        {EVENT_EMAIL_LOGIN_ID, {{"email", "a@b.c"}, {"password", "x"}}, "/v2/user/login", R"(null)"},
        {EVENT_LOGOUT_ID, {}, "/v2/user/logout", R"({"code": 2.5})"},
        {EVENT_REQUEST_NODES_ID, {}, "/v2/node/all", R"("text")"},
        {EVENT_REQUEST_REGISTER_NODE_ID, {{"ip", "127.0.0.2"}}, "/v2/node/register", R"({})"},
        {EVENT_TIMER_ID, timer, "/v2/user/login", R"([{"code": 200}])"},
        // Parameters of the wrong type are malformed too.
        {EVENT_EMAIL_LOGIN_ID, {{"email", 5}, {"password", "x"}}, "", ""},
        {EVENT_TIMER_ID, {{"cmd", "cmd_verify_user"}, {"delay", "soon"}}, "", ""},
    };
    for (const auto& c : cases) {
        service->reset();
        // A known uid makes a stray write visible: several answers carry code 200 without a usable
        // uid, and 41 must survive them.
        Settings::setUid(41);
        if (!c.path.empty()) {
            service->override({{"path", c.path}, {"body", c.body}});
        }
        EXPECT_TRUE(runFlow(c.id, c.params).empty()) << c.path << " " << c.body;
        EXPECT_EQ(Settings::uid(), 41) << c.body;
    }
    // An unchanged registration answer after a 404 is malformed as well.
    service->reset();
    // The 404 leads the flow on to the registration, whose answer has an id but no uid. The stored
    // uid is still 41 from the last case.
    service->override({{"path", "/v2/user/login"}, {"code", 404}, {"message", "gone"}});
    service->override({{"path", "/v2/user/register"}, {"body", R"({"code": 200, "data": {"id": 3}})"}});
    EXPECT_TRUE(runFlow(EVENT_UID_LOGIN_ID).empty());
    EXPECT_EQ(Settings::uid(), 41);
}

TEST_F(Flows, ResultForATargetThatIsGoneIsDroppedEvenWhenANewOneTakesItsPlace) {
    service->override({{"path", "/v2/node/all"}, {"delay_ms", 300}});
    // The window closes while its request is under way, and the next one is
    // built in the very same memory before the answer comes.
    alignas(CapturingTarget) unsigned char storage[sizeof(CapturingTarget)];
    auto* first = new (storage) CapturingTarget;
    // Only a weak_ptr is kept, so the test does not prolong the worker's life and expired() can
    // tell when it has finished.
    const std::weak_ptr<ApiThread> worker =
        ApiThread::start(EVENT_REQUEST_NODES_ID, Json::object(), first);
    first->~CapturingTarget();
    // The second target has the address of the first, so a worker that compared or followed the
    // bare pointer would deliver the old result here.
    auto* second = new (storage) CapturingTarget;

    // The worker lets go of itself once it has posted (or dropped) its result.
    EXPECT_TRUE(test::waitFor([&] { return worker.expired(); }, 10s));
    // Shows that the request was really sent, so it was the result that was dropped and not the
    // whole flow.
    EXPECT_FALSE(service->requests().empty());
    EXPECT_TRUE(second->events().empty());

    // The same flow started for the new target does reach it.
    ApiThread::start(EVENT_REQUEST_NODES_ID, Json::object(), second);
    EXPECT_EQ(second->waitFor(1).size(), 1u);
    // Placement new needs the destructor called by hand, and only after the wait, while the worker
    // may still post to this target.
    second->~CapturingTarget();
}

TEST_F(Flows, ProcessEndsCleanlyWhileWorkersSleepOrWaitForAnswers) {
    service->override({{"path", "/v2/node/all"}, {"delay_ms", 5000}});
    // The end of a whole process is under test, so the workers run in a separate program that gets
    // the service's address and CA file.
    const auto result = test::runProgram(
        {test::paths::workerExitProbe, service->baseApi(), service->caFile().string()});
    EXPECT_EQ(result.status, 0) << result.output;
    // The exit status alone would not show how far the program came, so its output must contain
    // this word too.
    EXPECT_NE(result.output.find("ended"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace kestrix
