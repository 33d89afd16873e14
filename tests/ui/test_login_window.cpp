// The login window in this process, on an Xvfb display of its own, signing
// in against the local service. Message boxes are answered by the test.

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/panel.h>

#include <cstring>
#include <thread>

#include "src/api/Api.h"
#include "src/api/ApiThread.h"
#include "src/app/Dialogs.h"
#include "src/app/PlaceholderTextCtrl.h"
#include "src/app/RootWindow.h"
#include "src/crypt/Aescrypt.h"
#include "src/fileTools/FileTool.h"
#include "src/settings/Settings.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/DevService.h"
#include "tests/support/ServiceClient.h"
#include "tests/ui/WxTest.h"

namespace kestrix {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::DevService;
using test::pumpFor;
using test::pumpUntil;
using test::ServiceClient;

// Without wxRESIZE_BORDER or wxMAXIMIZE_BOX in the style, the user cannot resize the frame.
constexpr long kStyle = wxMINIMIZE_BOX | wxSYSTEM_MENU | wxCAPTION | wxCLOSE_BOX | wxCLIP_CHILDREN;

// SetUp readies the service, the resources and the dialog answerer but opens no window, because
// the window reads the session file as it is built: a test writes that file first and then calls
// open(). click() and the field accessors go through `window`, which is null until then.
class LoginWindow : public test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // A sign-in hands over to the tray icon, which asks for the node list
        // at once; an empty one keeps it from connecting.
        service->override(
            {{"path", "/v2/node/all"}, {"body", R"({"code": 200, "message": "ok", "data": []})"}});
        // Copying onto an existing file would throw without skip_existing, and without recursive
        // the subfolders would not be copied.
        fs::copy(fs::path(test::paths::sourceDir) / "linux", Settings::VPN_RES_PATH,
                 fs::copy_options::skip_existing | fs::copy_options::recursive);
        // This is a process-wide value, so a time left by an earlier test of the same program
        // would otherwise carry over into this one.
        g_last_request_code_time = 0;
        // Answering at once with wxOK means no modal box holds up the loop, and the text stays in
        // `messages` for the test to compare.
        dialogs::setAnswerer([this](const std::string& text, const std::string&, long) {
            messages.push_back(text);
            return wxOK;
        });
    }
    void TearDown() override {
        // Destroy() on a top-level window only schedules the deletion, so the loop has to run for
        // it to happen. That is done while the answerer and the service are still in place. A test
        // that has closed its own window sets the pointer to null to skip this.
        if (window) {
            window->Destroy();
            pumpFor(50ms);
        }
        // The answerer captures this fixture, so it has to go before the fixture does.
        dialogs::setAnswerer(nullptr);
        ServiceTest::TearDown();
    }

    // The toolkit owns the frame; `window` is a plain pointer and the frame ends through
    // Destroy(), not delete.
    RootWindow* open() {
        window = new RootWindow(nullptr, "Kestrix", wxSize(300, 500), kStyle);
        return window;
    }
    // The handlers run before this returns, so a message box they raise directly is already in
    // `messages` on the next line. The event goes straight to the window, past any disabled state
    // of the button.
    void click(wxWindowID id) {
        wxCommandEvent event(wxEVT_BUTTON, id);
        window->ProcessWindowEvent(event);
    }
    // Command events travel from the field up through its parents, so a handler bound on either
    // sees this one. The event object tells such a handler which field Enter was pressed in.
    void pressEnter(wxTextCtrl* field) {
        wxCommandEvent event(wxEVT_TEXT_ENTER, field->GetId());
        event.SetEventObject(field);
        field->ProcessWindowEvent(event);
    }
    Json session() { return FileTool::load_session(Settings::VPN_SESSION_PATH.string()); }
    Json addUser(Json fields = Json::object()) {
        Json user = {{"email", "user@example.com"},
                     {"password", "pw"},
                     {"member_type", 1},
                     {"white_type", 0},
                     {"member_validity_time", 2000000000}};
        user.update(fields);
        return service->addUser(user);
    }
    RootWindow* window = nullptr;
    std::vector<std::string> messages;
};

TEST_F(LoginWindow, WithoutSessionWaitsWithEmptyFieldsAndSendsNothing) {
    open();
    // Gives a sign-in started by mistake time to reach the service; without the wait the empty
    // request list below would prove little.
    pumpFor(300ms);
    ASSERT_NE(window->accountView(), nullptr);
    EXPECT_TRUE(window->accountView()->IsEnabled());
    EXPECT_TRUE(window->IsShown());
    EXPECT_EQ(window->emailField()->GetValue(), "");
    EXPECT_EQ(window->emailField()->GetHint(), "E-mail");
    EXPECT_EQ(window->passwordField()->GetHint(), "Password");
    EXPECT_TRUE(service->requests().empty());
}

TEST_F(LoginWindow, StoredEmailAndPasswordSignInAtOnceAndStoreTheFullRecord) {
    // The user has to exist before open(), since the window signs in by itself from the stored
    // session.
    const Json user = addUser();
    FileTool::save_session({{"uid", 1}, {"email", "user@example.com"}, {"password", "pw"}},
                           Settings::VPN_SESSION_PATH.string());
    open();
    // Checked before the loop is pumped, while the sign-in is still under way.
    EXPECT_FALSE(window->accountView()->IsEnabled());
    EXPECT_EQ(window->emailField()->GetValue(), "user@example.com");
    EXPECT_EQ(window->passwordField()->GetValue(), "pw");
    ASSERT_TRUE(pumpUntil([&] { return !window->IsShown(); }));
    // The file went in with uid 1 and is expected back with the uid of the service's record.
    // ordered_json compares objects as sequences of keys, so the order uid, email, password counts
    // too.
    EXPECT_EQ(session(),
              (Json{{"uid", user["uid"]}, {"email", "user@example.com"}, {"password", "pw"}}));
    EXPECT_EQ(Settings::uid(), user["uid"]);
    EXPECT_EQ(Settings::data["member_type"], 1);
    EXPECT_NE(window->taskBarIcon(), nullptr);
    EXPECT_TRUE(messages.empty());
}

TEST_F(LoginWindow, StoredUidIsSetBeforeItsWorkerAndSuccessStoresUidOnly) {
    // Registering through Api directly gives a uid the service knows. It also puts a
    // "/v2/user/register" request in the service's list, which the last check has to count.
    const Json registration = Api::requestRegister();
    const Json uid = registration["data"]["uid"];
    FileTool::save_session({{"uid", uid}, {"email", "kept@example.com"}, {"password", ""}},
                           Settings::VPN_SESSION_PATH.string());
    open();
    EXPECT_EQ(Settings::uid(), uid);  // already, before any answer
    EXPECT_FALSE(window->accountView()->IsEnabled());
    ASSERT_TRUE(pumpUntil([&] { return !window->IsShown(); }));
    // The stored email is gone as well: signing in by uid writes back a record with that single
    // key.
    EXPECT_EQ(session(), (Json{{"uid", uid}}));
    std::vector<std::string> signIn = paths();
    // rfind with position 0 matches at the start alone, so this drops every path outside
    // "/v2/user/". The tray icon's node requests begin once the sign-in succeeds and would make
    // the list depend on timing.
    std::erase_if(signIn, [](const std::string& path) { return path.rfind("/v2/user/", 0) != 0; });
    EXPECT_EQ(signIn, (std::vector<std::string>{"/v2/user/register", "/v2/user/login"}));
}

TEST_F(LoginWindow, EmptyFieldsGiveTheirMessageAndNoRequest) {
    open();
    // Both fields are empty here and the account message comes first. The second click gets past
    // that check with three spaces and stops at the password.
    click(RootWindow::LOGIN_BUTTON_ID);
    window->emailField()->SetValue("   ");  // spaces are not trimmed: they count
    click(RootWindow::LOGIN_BUTTON_ID);
    pumpFor(200ms);
    EXPECT_EQ(messages,
              (std::vector<std::string>{"Account cannot be empty!", "Password cannot be empty!"}));
    EXPECT_TRUE(service->requests().empty());
    EXPECT_TRUE(window->accountView()->IsEnabled());
}

TEST_F(LoginWindow, EnterInEmptyEmailFillsTheHintInLightGreyAndSendsIt) {
    open();
    // Enter puts the hint into the field as its value and goes on to sign in, which stops at the
    // empty password; no request has been sent yet.
    pressEnter(window->emailField());
    EXPECT_EQ(window->emailField()->GetValue(), "E-mail");
    EXPECT_EQ(window->emailField()->GetForegroundColour(), *wxLIGHT_GREY);
    EXPECT_EQ(messages, (std::vector<std::string>{"Password cannot be empty!"}));

    window->passwordField()->SetValue("secret");
    pressEnter(window->passwordField());
    // The first message is the one about the empty password, so the second can only come from the
    // sign-in that was sent.
    ASSERT_TRUE(pumpUntil([&] { return !messages.empty() && messages.size() == 2; }));
    const auto requests = service->requests();
    ASSERT_EQ(requests.size(), 1u);
    // The service records the body as a string holding JSON, hence the second parse.
    EXPECT_EQ(Json::parse(requests[0]["body"].get<std::string>())["email"], "E-mail");
    EXPECT_TRUE(window->accountView()->IsEnabled());  // the failed sign-in gives it back
}

TEST_F(LoginWindow, RefusedAccountsShowTheirTextWithUidAndStoreNothing) {
    struct Case {
        Json fields;
        std::string text;
    };
    // The {} in each text stands for the uid, which is known only after addUser() and filled in
    // before the comparison.
    const Case cases[] = {
        {{{"email", "limited@example.com"}, {"white_type", 1}, {"member_type", 3}},
         "For policy reasons, Kestrix does not provide service in mainland China.(uid={})"},
        {{{"email", "expired@example.com"}, {"member_type", 3}},
         "Your Premium has expired.(uid={})"},
    };
    for (const auto& c : cases) {
        messages.clear();
        const Json user = addUser(c.fields);
        // Both cases share one window, so the second also shows that a refusal leaves the form
        // usable for another attempt.
        if (!window) {
            open();
        }
        window->emailField()->SetValue(wxString::FromUTF8(c.fields["email"].get<std::string>()));
        window->passwordField()->SetValue("pw");
        click(RootWindow::LOGIN_BUTTON_ID);
        ASSERT_TRUE(pumpUntil([&] { return !messages.empty(); }));
        EXPECT_EQ(messages[0], fillText(c.text, user["uid"].dump()));
        EXPECT_TRUE(window->accountView()->IsEnabled());
        EXPECT_TRUE(window->IsShown());
        EXPECT_FALSE(fs::exists(Settings::VPN_SESSION_PATH));
        // -1 is the uid without a signed-in user; a refused account must not leave its own behind.
        EXPECT_EQ(Settings::uid(), -1);
    }
}

TEST_F(LoginWindow, SwitchingViewsRebuildsTheAccountViewFromTheSessionFile) {
    // With uid 0 and no password the window fills in the email but does not sign in, so the
    // account view stays usable.
    FileTool::save_session({{"uid", 0}, {"email", "stored@example.com"}},
                           Settings::VPN_SESSION_PATH.string());
    open();
    window->emailField()->SetValue("typed@example.com");
    click(RootWindow::QRCODE_BUTTON_ID);
    EXPECT_EQ(window->accountView(), nullptr);
    ASSERT_NE(window->qrView(), nullptr);
    // Taken while the QR view is up, so that its cancellation can be checked after the view is
    // gone.
    auto qrWorker = window->lastWorker();
    click(RootWindow::ACCOUNT_BUTTON_ID);
    EXPECT_TRUE(qrWorker->isStopped());
    EXPECT_EQ(window->qrView(), nullptr);
    EXPECT_EQ(window->emailField()->GetValue(), "stored@example.com");

    // A language change shows in the next view built.
    Settings::setLanguage(2);
    // The view on screen keeps the hint it was built with; the two clicks below replace it with
    // one built in the new language.
    EXPECT_EQ(window->emailField()->GetHint(), "E-mail");
    click(RootWindow::QRCODE_BUTTON_ID);
    click(RootWindow::ACCOUNT_BUTTON_ID);
    EXPECT_EQ(window->emailField()->GetHint(), wxString::FromUTF8("请输入邮箱"));
    EXPECT_EQ(window->passwordField()->GetHint(), wxString::FromUTF8("请输入密码"));
    // The cast gives null both when no window has this id and when it is not a button, so one
    // assertion covers both.
    auto* trial = dynamic_cast<wxButton*>(window->FindWindow(RootWindow::UUID_BUTTON_ID));
    ASSERT_NE(trial, nullptr);
    EXPECT_EQ(trial->GetLabel(), wxString::FromUTF8("试用"));
}

TEST_F(LoginWindow, UnusableSessionFilesGiveNoSignInAndEmptyFields) {
    // Encrypted in the session's manner but with a different key, so the content is well formed
    // and still unreadable to the client.
    const std::string plain = Aescrypt("another-key-0123").aesencrypt(R"({"uid": 5})");
    for (const std::string& content :
         {std::string("@@@ not base64 nor json"), plain, std::string("QUJD")}) {
        test::writeFile(Settings::VPN_SESSION_PATH, content);
        open();
        pumpFor(100ms);
        EXPECT_TRUE(window->accountView()->IsEnabled()) << content;
        EXPECT_EQ(window->emailField()->GetValue(), "");
        EXPECT_TRUE(service->requests().empty());
        // Each content needs a window of its own, since the file is read when the window is built.
        // Clearing the pointer keeps TearDown from destroying the same window twice.
        window->Destroy();
        window = nullptr;
        pumpFor(20ms);
    }
}

TEST_F(LoginWindow, QrSignInIsAcceptedWhateverViewIsShownAndStoresUidOnly) {
    const Json user = addUser({{"email", "qr@example.com"}});
    // The stored record has uid 0 and an empty password, which starts no sign-in of its own. After
    // the QR sign-in it is replaced as a whole, so the old email must not survive.
    FileTool::save_session({{"uid", 0}, {"email", "old@example.com"}, {"password", ""}},
                           Settings::VPN_SESSION_PATH.string());
    // Every poll takes a while, so the phone's answer lands in the poll under way.
    service->override({{"path", "/v2/user/qr_code_login"}, {"delay_ms", 1500}});
    open();
    click(RootWindow::QRCODE_BUTTON_ID);
    // The picture file appears once the code has been fetched; the payload is then read out of the
    // picture, as a phone would.
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(Settings::VAN_QRCODE_PATH); }));
    const std::string payload = test::scannedQrText(Settings::VAN_QRCODE_PATH);
    pumpFor(100ms);
    EXPECT_EQ(window->qrImageButton()->GetBitmap().GetSize(), wxSize(200, 200));

    // Back to the account view: the QR worker is cancelled, but its poll
    // under way may still bring the phone's answer, and it is acted on.
    service->qr({{"payload", payload}, {"action", "confirm"}, {"uid", user["uid"]}});
    // Polls take 1500 ms, so one is still waiting when the view changes, and the confirmation
    // above reaches the window through it.
    click(RootWindow::ACCOUNT_BUTTON_ID);
    ASSERT_TRUE(pumpUntil([&] { return !window->IsShown(); }, 10s));
    EXPECT_EQ(session(), (Json{{"uid", user["uid"]}}));
    EXPECT_FALSE(fs::exists(Settings::VAN_QRCODE_PATH));
}

TEST_F(LoginWindow, QrFailureShowsItsMessage) {
    // The request for the code itself fails here, before there is a picture or a poll, and the
    // service's message reaches the user unchanged.
    service->override({{"path", "/v2/user/qr_code"}, {"code", 500}, {"message", "no codes today"}});
    open();
    click(RootWindow::QRCODE_BUTTON_ID);
    ASSERT_TRUE(pumpUntil([&] { return !messages.empty(); }));
    EXPECT_EQ(messages[0], "no codes today");
    EXPECT_TRUE(window->IsShown());
}

}  // namespace
}  // namespace kestrix
