#pragma once

// The login window, the program's one frame. It has two views, built anew at
// every switch: the account view (e-mail, password, login, "Trial") and the
// QR view. It signs in again from the session file when it is built, and
// hands over to the tray icon after a successful sign-in.
//
// Threads: UI thread only. Workers reach it through its event target; a
// result for a window that has gone is dropped.

#include <wx/frame.h>

#include <functional>
#include <memory>

#include "src/api/ApiEvent.h"
#include "src/api/ApiThread.h"
#include "src/api/EventRegistry.h"

class wxBitmapButton;
class wxPanel;

namespace kestrix {

class PlaceholderTextCtrl;
class TaskBarIcon;

class RootWindow : public wxFrame {
public:
    static const wxWindowID QRCODE_BUTTON_ID;
    static const wxWindowID QRCODE_INVALID_BUTTON_ID;
    static const wxWindowID ACCOUNT_BUTTON_ID;
    static const wxWindowID LOGIN_BUTTON_ID;
    static const wxWindowID UUID_BUTTON_ID;

    RootWindow(wxWindow* parent, const wxString& title, const wxSize& size, long style);
    ~RootWindow() override;

    void show_account_ui();
    void show_message(const std::string& message, const std::string& title = "");
    void show_dialog(const std::string& message, const std::string& title,
                     const std::function<void()>& callback,
                     const std::function<void()>& cancelCallback = nullptr);

    // Read-only views for the tray and for tests.
    wxPanel* accountView() const { return tokenPanel; }
    wxPanel* qrView() const { return qrcodePanel; }
    PlaceholderTextCtrl* emailField() const { return token_text; }
    PlaceholderTextCtrl* passwordField() const { return passwd_text; }
    wxBitmapButton* qrImageButton() const { return codeBitmap; }
    TaskBarIcon* taskBarIcon() const { return tbi.get(); }
    const std::shared_ptr<ApiThread>& lastWorker() const { return thread; }

private:
    void hideMacDockIcon(bool isHidden = true);
    void show_ui();
    void show_qrcode_ui();
    void showTaskBar();
    void _ui();
    void _addEvents();
    void _try_login();
    nlohmann::ordered_json _get_session();
    void _startEvent(wxEventType eventId,
                     nlohmann::ordered_json params = nlohmann::ordered_json::object());
    void _eventHandler(ApiEvent& event);
    void _doLogin(const ApiResult& result, bool isEmailLogin = false);
    void _doQrcodeLogin(const ApiResult& result);
    void _showQrcodeFail();
    void signInAs(const nlohmann::ordered_json& user, const nlohmann::ordered_json& session);
    bool refused(const nlohmann::ordered_json& user);
    void showOnQrButton(const wxImage& image);

    void OnKeyDown(wxKeyEvent& event);
    void OnTextEnter();
    void OnLoginButtonClicked(wxCommandEvent* event = nullptr);
    void OnUUIDButtonClicked(wxCommandEvent& event);
    void OnQrcodeButtonClicked(wxCommandEvent& event);
    void OnQrcodeInvaildButtonClicked(wxCommandEvent& event);
    void OnAccoutButtonClicked(wxCommandEvent& event);

    wxPanel* tokenPanel = nullptr;
    wxPanel* qrcodePanel = nullptr;
    PlaceholderTextCtrl* token_text = nullptr;
    PlaceholderTextCtrl* passwd_text = nullptr;
    wxBitmapButton* codeBitmap = nullptr;
    std::shared_ptr<ApiThread> thread;
    std::unique_ptr<TaskBarIcon> tbi;
    // Declared last: it unregisters first, before anything else goes.
    WxEventTarget target_{this};
};

// The main frame once it has been built; null until then.
extern RootWindow* rootWindow;

}  // namespace kestrix
