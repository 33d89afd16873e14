#include "src/app/RootWindow.h"

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <filesystem>

#include "src/api/ApiResult.h"
#include "src/app/Dialogs.h"
#include "src/app/DockIcon.h"
#include "src/app/PlaceholderTextCtrl.h"
#include "src/api/GeoUpdate.h"
#include "src/app/TaskBarIcon.h"
#include "src/fileTools/FileTool.h"
#include "src/log/Log.h"
#include "src/settings/Settings.h"

namespace kestrix {
namespace {

using Json = nlohmann::ordered_json;

// wxWidgets marks wxNewId as deprecated, so the warning is silenced around this one call.
wxGCC_WARNING_SUPPRESS(deprecated-declarations)
wxWindowID newId() { return wxNewId(); }
wxGCC_WARNING_RESTORE(deprecated-declarations)

wxString path(const std::filesystem::path& p) { return wxString(p.native()); }

// Decoded by wx's own PNG handler. A wxBitmap made from the file name goes
// through GdkPixbuf, which first guesses the file's type from the shared MIME
// database: time and memory spent before the window appears, for files that
// are PNG by name. An invalid image when the file is missing or unreadable,
// without a message to the user.
wxImage loadImage(const std::filesystem::path& file) {
    // With an error_code the check returns false for a path it cannot examine, where the plain
    // overload would throw.
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) {
        return wxImage();
    }
    wxLogNull quiet;
    return wxImage(path(file), wxBITMAP_TYPE_PNG);
}

// A bitmap must not be made from an invalid image, so a missing file gives an empty bitmap
// instead.
wxBitmap bitmapOf(const std::filesystem::path& file) {
    const wxImage image = loadImage(file);
    return image.IsOk() ? wxBitmap(image) : wxBitmap();
}

// Stretches to exactly the given size without keeping the proportions. Scale also needs a valid
// image, hence the check.
wxBitmap scaled(const std::filesystem::path& file, int width, int height,
                wxImageResizeQuality quality = wxIMAGE_QUALITY_NORMAL) {
    wxImage image = loadImage(file);
    return image.IsOk() ? wxBitmap(image.Scale(width, height, quality)) : wxBitmap();
}

wxFont fontOf(int points) {
    return wxFont(points, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL);
}

// A member of a record as text; a missing key counts as empty.
std::string textOf(const Json& record, const char* key) {
    // On a value that is not an object, find returns end(), so such a record reads as empty too.
    // Texts come back without quotes and other values as JSON: 42 gives "42".
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) {
        return {};
    }
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// The account id as the refusal texts show it: a number in decimal, a text as is.
std::string uidText(const Json& user) { return textOf(user, "uid"); }

std::string messageOf(const ApiResult& result) { return textOf(result, "message"); }

}  // namespace

RootWindow* rootWindow = nullptr;

// Taken once, in this order, and shared by every view the window builds.
const wxWindowID RootWindow::QRCODE_BUTTON_ID = newId();
const wxWindowID RootWindow::QRCODE_INVALID_BUTTON_ID = newId();
const wxWindowID RootWindow::ACCOUNT_BUTTON_ID = newId();
const wxWindowID RootWindow::LOGIN_BUTTON_ID = newId();
const wxWindowID RootWindow::UUID_BUTTON_ID = newId();

RootWindow::RootWindow(wxWindow* parent, const wxString& title, const wxSize& size, long style)
    : wxFrame(parent, wxID_ANY, title, wxDefaultPosition, size, style) {
    _ui();
    _addEvents();
    Show();
    // Comes last: it disables the panel that _ui has built, and the worker's answer needs the
    // handlers bound in _addEvents.
    _try_login();
}

// Defined here because TaskBarIcon is only declared in the header, and the unique_ptr needs the
// complete type to delete it.
RootWindow::~RootWindow() = default;

void RootWindow::_ui() {
    wxIcon icon;
    icon.CopyFromBitmap(bitmapOf(Settings::get_ges("icon.png", false)));
    SetIcon(icon);
    SetBackgroundColour(wxColour("white"));
    show_account_ui();
}

// Button events travel up from child to parent, so binding once on the frame by id covers the
// buttons of every view built later. Rebuilding a view needs no new bindings for them.
void RootWindow::_addEvents() {
    Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) { OnLoginButtonClicked(&e); }, LOGIN_BUTTON_ID);
    Bind(wxEVT_BUTTON, &RootWindow::OnQrcodeButtonClicked, this, QRCODE_BUTTON_ID);
    Bind(wxEVT_BUTTON, &RootWindow::OnAccoutButtonClicked, this, ACCOUNT_BUTTON_ID);
    Bind(wxEVT_BUTTON, &RootWindow::OnUUIDButtonClicked, this, UUID_BUTTON_ID);
    Bind(wxEVT_BUTTON, &RootWindow::OnQrcodeInvaildButtonClicked, this, QRCODE_INVALID_BUTTON_ID);
    // Key events do not travel up to parents, so show_account_ui binds the same handler on its
    // panel as well.
    Bind(wxEVT_KEY_DOWN, &RootWindow::OnKeyDown, this);
    for (const wxEventType id : {EVENT_UUID_LOGIN_ID, EVENT_UID_LOGIN_ID, EVENT_EMAIL_LOGIN_ID,
                                 EVENT_QRCODE_LOGIN_ID}) {
        Bind(apiEventTag(id), &RootWindow::_eventHandler, this);
    }
}

// Gives an empty object for a missing, damaged or non-object record, so callers can look up keys
// without checking the type first.
Json RootWindow::_get_session() {
    if (!std::filesystem::exists(Settings::VPN_SESSION_PATH)) {
        return Json::object();
    }
    try {
        Json record = FileTool::load_session(Settings::VPN_SESSION_PATH.string());
        return record.is_object() ? record : Json::object();
    } catch (const std::exception&) {
        // A damaged session, or one written with another key: no automatic sign-in.
        return Json::object();
    }
}

// E-mail and password win over a bare uid. A session of {"uid": 7} alone, as left by a QR sign-in,
// takes the second way, and an empty session leaves the form waiting for the user.
void RootWindow::_try_login() {
    const Json session = _get_session();
    const std::string email = textOf(session, "email");
    const std::string password = textOf(session, "password");
    if (!email.empty() && !password.empty()) {
        // The form stays disabled until _doLogin enables it after a refusal, so its buttons cannot
        // start a second sign-in meanwhile.
        tokenPanel->Disable();
        _startEvent(EVENT_EMAIL_LOGIN_ID, {{"email", email}, {"password", password}});
        return;
    }
    const auto uid = session.find("uid");
    // Null, an empty text and the number 0 all count as no id.
    if (uid != session.end() && !uid->is_null() && *uid != "" && *uid != 0) {
        tokenPanel->Disable();
        // The request itself is given no parameters, so the id goes into Settings before the
        // worker starts.
        Settings::setUid(*uid);
        _startEvent(EVENT_UID_LOGIN_ID);
    }
}

// Only the newest worker is kept in thread. Nothing here cancels the one before it, so a handler
// that wants it stopped must call cancel() first, while the pointer still leads to it. Answers
// come back through target_.
void RootWindow::_startEvent(wxEventType eventId, Json params) {
    thread = ApiThread::start(eventId, std::move(params), &target_);
}

void RootWindow::OnKeyDown(wxKeyEvent& event) {
    if (event.GetKeyCode() == WXK_RETURN) {
        OnLoginButtonClicked();
    }
}

// Called by either text field on Enter, once the field has dealt with a blank value itself.
void RootWindow::OnTextEnter() { OnLoginButtonClicked(); }

void RootWindow::OnUUIDButtonClicked(wxCommandEvent&) {
    if (tokenPanel) {
        tokenPanel->Disable();
    }
    _startEvent(EVENT_UUID_LOGIN_ID);
}

// The view is built before the worker starts, because showOnQrButton drops an image when there is
// no QR panel to show it on.
void RootWindow::OnQrcodeButtonClicked(wxCommandEvent&) {
    show_qrcode_ui();
    _startEvent(EVENT_QRCODE_LOGIN_ID);
}

// The code picture is itself this button, so a click on it gives up the current worker and asks
// for a new code.
void RootWindow::OnQrcodeInvaildButtonClicked(wxCommandEvent&) {
    if (thread) {
        thread->cancel();
    }
    _startEvent(EVENT_QRCODE_LOGIN_ID);
}

// An image that still arrives after the switch finds qrcodePanel null and is ignored by
// showOnQrButton.
void RootWindow::OnAccoutButtonClicked(wxCommandEvent&) {
    show_account_ui();
    if (thread) {
        thread->cancel();
    }
}

void RootWindow::OnLoginButtonClicked(wxCommandEvent*) {
    // Return pressed on the frame can come in while the QR view is up, when there are no fields to
    // read.
    if (!tokenPanel) {
        return;
    }
    const std::string email = token_text->GetValue().utf8_string();
    if (email.empty()) {
        dialogs::messageBox("Account cannot be empty!");
        return;
    }
    const std::string password = passwd_text->GetValue().utf8_string();
    if (password.empty()) {
        dialogs::messageBox("Password cannot be empty!");
        return;
    }
    tokenPanel->Disable();
    _startEvent(EVENT_EMAIL_LOGIN_ID, {{"email", email}, {"password", password}});
}

void RootWindow::_eventHandler(ApiEvent& event) {
    LOG_DEBUG("RootWindow._eventHandler event.id=" + std::to_string(event.GetEventType()) +
              "; event.data=" + maskedForLog(event.data));
    const wxEventType id = event.GetEventType();
    if (id == EVENT_QRCODE_LOGIN_ID) {
        _doQrcodeLogin(event.data);
    } else if (id == EVENT_UUID_LOGIN_ID || id == EVENT_UID_LOGIN_ID) {
        _doLogin(event.data, false);
    } else if (id == EVENT_EMAIL_LOGIN_ID) {
        _doLogin(event.data, true);
    }
}

// Tells the user why and returns true when the record bars a sign-in. white_type is tested first,
// so a record with white_type 1 and member_type 3 shows warning_limit only. A missing key reads as
// null, which equals neither number. The record must be an object, since value() throws on
// anything else; both callers check that beforehand.
bool RootWindow::refused(const Json& user) {
    const char* key = nullptr;
    if (user.value("white_type", Json()) == 1) {
        key = "warning_limit";
    } else if (user.value("member_type", Json()) == 3) {
        key = "warning_expired";
    }
    if (key) {
        dialogs::messageBox(fillText(Settings::get_text(key), uidText(user)));
    }
    return key != nullptr;
}

// The record must hold a uid, which both callers check, as reading a missing key from a const
// object is undefined. The session written here is what _try_login reads at the next start.
void RootWindow::signInAs(const Json& user, const Json& session) {
    Settings::setUid(user["uid"]);
    Settings::data = user;
    try {
        FileTool::save_session(session, Settings::VPN_SESSION_PATH.string());
    } catch (const std::exception& e) {
        // Signed in all the same; the next start asks again.
        LOG_ERROR(std::string("RootWindow.save_session error=") + e.what());
    }
    showTaskBar();
}

void RootWindow::_doLogin(const ApiResult& result, bool isEmailLogin) {
    const Json user = result.value("data", Json());
    const bool signedIn = result.value("code", Json()) == 200;
    // Success takes both code 200 and a record with a uid. Any other code shows the answer's own
    // message, while {"code": 200, "data": []} is only logged. Either way the form is enabled for
    // another try.
    if (!signedIn || !user.is_object() || !user.contains("uid")) {
        if (signedIn) {
            LOG_ERROR("RootWindow._doLogin error=a sign-in answer without a user record");
        } else {
            dialogs::messageBox(messageOf(result));
        }
        if (tokenPanel) {
            tokenPanel->Enable();
        }
        return;
    }
    // refused has already shown its message, so all that is left is to give the form back.
    if (refused(user)) {
        if (tokenPanel) {
            tokenPanel->Enable();
        }
        return;
    }
    Json session = {{"uid", user["uid"]}};
    // The credentials are read from the fields, which have been disabled since the request began
    // or, at an automatic sign-in, were filled from the same session file. Without fields both are
    // stored empty, and the next start then falls back to the uid.
    if (isEmailLogin) {
        session["email"] = token_text ? token_text->GetValue().utf8_string() : "";
        session["password"] = passwd_text ? passwd_text->GetValue().utf8_string() : "";
    }
    signInAs(user, session);
}

// Anything but code 200 puts the invalid picture up, ready to be clicked for a new code. Otherwise
// data.type tells whether a code is ready to show or a user has signed in; other types change
// nothing.
void RootWindow::_doQrcodeLogin(const ApiResult& result) {
    if (result.value("code", Json()) != 200) {
        dialogs::messageBox(messageOf(result));
        _showQrcodeFail();
        return;
    }
    const Json data = result.value("data", Json());
    if (!data.is_object()) {
        return;
    }
    const Json type = data.value("type", Json());
    if (type == CODE_REQUEST_SUCCESS) {
        // The picture is read from its file at each such answer, not taken from the answer itself.
        showOnQrButton(loadImage(Settings::VAN_QRCODE_PATH));
    } else if (type == CODE_LOGIN_SUCCESS) {
        // The user record lies two levels further down, as in {"type": ..., "data": {"data":
        // {"uid": 7}}}.
        const Json user = data.value("data", Json()).value("data", Json());
        if (!user.is_object() || !user.contains("uid")) {
            LOG_ERROR("RootWindow._doQrcodeLogin error=a sign-in answer without a user record");
            return;
        }
        if (refused(user)) {
            _showQrcodeFail();
            return;
        }
        // There is no e-mail or password to keep here, so the next start signs in by uid.
        signInAs(user, {{"uid", user["uid"]}});
    }
}

void RootWindow::_showQrcodeFail() { showOnQrButton(loadImage(Settings::VAN_QRCODE_INVALID_PATH)); }

// Leaves the current picture alone when the QR view is gone or hidden or the image could not be
// loaded, so late answers are harmless to the account view.
void RootWindow::showOnQrButton(const wxImage& image) {
    if (!qrcodePanel || !qrcodePanel->IsShown() || !codeBitmap || !image.IsOk()) {
        return;
    }
    codeBitmap->SetBitmap(wxBitmap(image.Scale(200, 200, wxIMAGE_QUALITY_HIGH)));
    codeBitmap->CenterOnParent();
}

void RootWindow::show_ui() {
    if (!IsShown()) {
        // Under the prohibited policy a macOS application may not open windows, so the regular one
        // is restored before Show.
        hideMacDockIcon(false);
        Show();
    }
}

// Blocks until the dialog is closed. The frame is hidden afterwards even if it was visible before
// the call.
void RootWindow::show_message(const std::string& message, const std::string& title) {
    show_ui();
    dialogs::messageDialog(message, title, wxOK);
    hideMacDockIcon(true);
    Hide();
}

// callback must not be empty, since calling an empty std::function throws; cancelCallback may be.
// Any answer other than wxID_OK, such as closing the dialog, counts as cancel. Both run while the
// frame is still shown, and it is hidden once they return.
void RootWindow::show_dialog(const std::string& message, const std::string& title,
                             const std::function<void()>& callback,
                             const std::function<void()>& cancelCallback) {
    show_ui();
    if (dialogs::messageDialog(message, title, wxOK | wxCANCEL) == wxID_OK) {
        callback();
    } else if (cancelCallback) {
        cancelCallback();
    }
    hideMacDockIcon(true);
    Hide();
}

void RootWindow::show_account_ui() {
    show_ui();
    if (qrcodePanel) {
        qrcodePanel->Destroy();
        // Destroying a panel takes its controls with it, so the pointers to them are cleared
        // together with the panel's own.
        qrcodePanel = nullptr;
        codeBitmap = nullptr;
    }
    if (tokenPanel) {
        tokenPanel->Destroy();
        tokenPanel = nullptr;
        token_text = passwd_text = nullptr;
    }
    // The frame owns the panel and the panel its controls, so nothing built below is deleted by
    // hand.
    tokenPanel = new wxPanel(this, wxID_ANY);
    tokenPanel->SetBackgroundColour(wxColour("white"));
    tokenPanel->Bind(wxEVT_KEY_DOWN, &RootWindow::OnKeyDown, this);

    const Json session = _get_session();
    const wxColour white("white");
    const wxColour gray("gray");
    const wxFont fieldFont = fontOf(14);
    auto* sizer = new wxBoxSizer(wxVERTICAL);

    auto* toQr = new wxBitmapButton(tokenPanel, QRCODE_BUTTON_ID,
                                    scaled(Settings::SWITCH_BTN_CODE, 48, 48), wxDefaultPosition,
                                    wxDefaultSize, wxBORDER_NONE);
    toQr->SetBackgroundColour(white);
    // wxTE_RIGHT has the same value as wxALIGN_RIGHT, which is how the sizer reads it: the button
    // goes to the right edge.
    sizer->Add(toQr, 0, wxTE_RIGHT, 0);
    sizer->AddSpacer(0);

    auto* logo =
        new wxStaticBitmap(tokenPanel, wxID_ANY, bitmapOf(Settings::get_ges("icon.png", false)));
    logo->SetBackgroundColour(white);
    sizer->Add(logo, 0, wxCENTER, 0);
    sizer->AddSpacer(30);

    // Filled from the stored session, or showing its hint when there is none. wxTE_PROCESS_ENTER
    // is what lets Enter reach the callback and start the sign-in.
    token_text = new PlaceholderTextCtrl(
        tokenPanel, wxID_ANY, wxString::FromUTF8(textOf(session, "email")), wxDefaultPosition,
        wxSize(242, 20), wxNO_BORDER | wxTE_PROCESS_ENTER, wxDefaultValidator, wxTextCtrlNameStr,
        wxString::FromUTF8(Settings::get_text("email")), [this] { OnTextEnter(); });
    token_text->SetFont(fieldFont);
    token_text->SetBackgroundColour(white);
    sizer->Add(token_text, 0, wxCENTER, 0);
    sizer->AddSpacer(1);

    // Drawn one pixel high under the field, which has no border of its own.
    auto* rule = new wxStaticBitmap(tokenPanel, wxID_ANY,
                                    bitmapOf(Settings::get_ges("line.png", false)),
                                    wxDefaultPosition, wxSize(242, 1));
    rule->SetBackgroundColour(white);
    sizer->Add(rule, 0, wxCENTER, 0);
    sizer->AddSpacer(20);

    // The sizer places this holder, not the field inside it, so the two sizes have to be changed
    // together.
    auto* passwordHolder = new wxPanel(tokenPanel, wxID_ANY, wxDefaultPosition, wxSize(242, 20));
    passwd_text = new PlaceholderTextCtrl(
        passwordHolder, wxID_ANY, wxString::FromUTF8(textOf(session, "password")),
        wxDefaultPosition, wxSize(242, 20), wxTE_PROCESS_ENTER | wxNO_BORDER | wxTE_PASSWORD,
        wxDefaultValidator, wxTextCtrlNameStr,
        wxString::FromUTF8(Settings::get_text("password")), [this] { OnTextEnter(); });
    passwd_text->SetFont(fieldFont);
    passwd_text->SetBackgroundColour(white);
    sizer->Add(passwordHolder, 0, wxCENTER, 0);
    sizer->AddSpacer(1);

    auto* secondRule =
        new wxStaticBitmap(tokenPanel, wxID_ANY, bitmapOf(Settings::get_ges("line.png", false)));
    secondRule->SetBackgroundColour(white);
    sizer->Add(secondRule, 0, wxCENTER, 0);
    sizer->AddSpacer(30);

    auto* login = new wxBitmapButton(
        tokenPanel, LOGIN_BUTTON_ID,
        scaled(Settings::get_ges("res_login"), 246, 50, wxIMAGE_QUALITY_HIGH), wxDefaultPosition,
        wxDefaultSize, wxNO_BORDER);
    login->SetBackgroundColour(white);
    sizer->Add(login, 0, wxCENTER, 0);
    sizer->AddSpacer(25);

    auto* trial = new wxButton(tokenPanel, UUID_BUTTON_ID,
                               wxString::FromUTF8(Settings::get_text("login_by_uuid")),
                               wxDefaultPosition, wxDefaultSize, wxNO_BORDER);
    trial->SetForegroundColour(gray);
    sizer->Add(trial, 0, wxCENTER, 0);
    sizer->AddSpacer(46);

    auto* version = new wxStaticText(tokenPanel, wxID_ANY, "v" + Settings::CRV, wxDefaultPosition,
                                     wxSize(242, 20), wxTE_CENTER);
    version->SetFont(fontOf(12));
    version->SetForegroundColour(gray);
    sizer->Add(version, 0, wxCENTER, 0);

    tokenPanel->SetSizer(sizer);
    tokenPanel->CenterOnParent();
    // The frame has no sizer of its own. Layout gives a frame's single child the whole client
    // area, which relies on the former view having been destroyed above.
    Layout();
}

void RootWindow::show_qrcode_ui() {
    if (tokenPanel) {
        tokenPanel->Destroy();
        tokenPanel = nullptr;
        token_text = passwd_text = nullptr;
    }
    if (qrcodePanel) {
        qrcodePanel->Destroy();
        qrcodePanel = nullptr;
        codeBitmap = nullptr;
    }
    qrcodePanel = new wxPanel(this, wxID_ANY);
    auto* sizer = new wxBoxSizer(wxVERTICAL);

    auto* toAccount = new wxBitmapButton(qrcodePanel, ACCOUNT_BUTTON_ID,
                                         scaled(Settings::SWITCH_BTN_ACCOUNT, 48, 48),
                                         wxDefaultPosition, wxDefaultSize, wxBORDER_NONE);
    toAccount->SetBackgroundColour(wxColour("white"));
    sizer->Add(toAccount, 0, wxTE_RIGHT, 0);

    auto* title = new wxStaticText(qrcodePanel, wxID_ANY,
                                   wxString::FromUTF8(Settings::get_text("login_by_code")),
                                   wxDefaultPosition, wxSize(200, 40), wxTE_CENTER);
    title->SetFont(fontOf(18));
    sizer->Add(title, 0, wxEXPAND | wxALL, 5);

    // Starts with the invalid picture, which stays until a worker's code arrives through
    // showOnQrButton.
    codeBitmap = new wxBitmapButton(qrcodePanel, QRCODE_INVALID_BUTTON_ID,
                                    scaled(Settings::VAN_QRCODE_INVALID_PATH, 200, 200),
                                    wxDefaultPosition, wxSize(200, 200),
                                    wxTE_CENTER | wxBORDER_NONE);
    sizer->Add(codeBitmap, 0, wxTE_CENTER, 0);
    sizer->AddSpacer(20);

    qrcodePanel->SetSizer(sizer);
    Layout();
    // Has to follow Layout, which would otherwise move the button back to the place the sizer
    // gives it.
    codeBitmap->CenterOnParent();
}

void RootWindow::showTaskBar() {
    tbi = std::make_unique<TaskBarIcon>();
    tbi->setup();
    // Signed in: fresh geo data is looked for now and then daily.
    GeoUpdate::startDaily();
    Hide();
    if (tokenPanel) {
        tokenPanel->Hide();
        tokenPanel->Disable();
    }
    hideMacDockIcon(true);
}

void RootWindow::hideMacDockIcon(bool isHidden) {
    // An unset isMac counts as another system.
    if (Settings::isMac.value_or(false)) {
        setDockIconHidden(isHidden);
    }
}

}  // namespace kestrix
