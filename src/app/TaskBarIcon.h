#pragma once

// The tray icon: the client's whole interface between sign-in and sign-out.
// Its picture tells whether the connection is open; its menu, built anew at
// every opening, drives the connection (node list, registration of the
// chosen node, start of the proxy core), copies the proxy details and the
// account id, switches the language, checks for updates, signs out and exits.
// It also keeps the membership timers that re-verify the user, and moves the
// connection to another node when its relay stops carrying traffic
// (Failover), telling the user once. Where no tray shows it, a window of its
// own stands in for it (TrayFallback), with the menu's state, toggle and
// Exit.
//
// Threads: UI thread only. Workers reach it through its event target; once
// the user has signed out, or the object has gone, their results are dropped.
//
// Ownership: the login window creates it after a sign-in and owns it. A
// sign-out removes the icon and cuts it off from every worker; the owner
// deletes it when it creates the next one, or when it goes itself.

#include <wx/taskbar.h>
#include <wx/timer.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "src/api/ApiEvent.h"
#include "src/api/EventRegistry.h"
#include "src/app/NoTrayWindow.h"
#include "src/config/Config.h"
#include "src/config/Failover.h"

class wxMenu;

namespace kestrix {

class TrayFallback;
class TrayItem;
struct RelayReport;

class TaskBarIcon : public wxTaskBarIcon {
public:
    static inline const std::string TITLE = "Kestrix";

    // Menu ids. A submenu item's id is its menu's prefix × 100 + its number.
    static constexpr int MENU_TOGGLE_STATUS = 1;
    static constexpr int MENU_TOGGLE_INDEX = 2;
    static constexpr int MENU_NODE_INDEX = 3;
    static constexpr int MENU_SETTING_INDEX = 4;
    static constexpr int MENU_EXIT_INDEX = 5;
    static constexpr int MENU_UPDATE_INDEX = 6;
    static constexpr int MENU_PROXY_INDEX = 7;
    static constexpr int MENU_REFRESH_NODES_INDEX = 8;
    static constexpr int MENU_LANGUAGE_INDEX = 6;
    static constexpr int MENU_ACCOUNT_INDEX = 201;

    // Connection states (`status`).
    static constexpr int STATUS_CLOSE = 0;
    static constexpr int STATUS_CLOSING = 1;
    static constexpr int STATUS_OPEN = 2;
    static constexpr int STATUS_OPENING = 3;

    // Update states (`update_status`): idle, checking, installing, installed.
    static constexpr int UPDATE_STATUS_0 = 0;
    static constexpr int UPDATE_STATUS_1 = 1;
    static constexpr int UPDATE_STATUS_2 = 2;
    static constexpr int UPDATE_STATUS_3 = 3;

    TaskBarIcon();
    ~TaskBarIcon() override;

    // Asks for the node list (whose arrival connects) and arms one more
    // membership timer.
    void setup();

    // The main menu for the current state; the caller shows and deletes it.
    wxMenu* CreatePopupMenu() override;

    // Starts a request worker whose result comes back to this tray icon.
    void _startEvent(wxEventType eventId,
                     nlohmann::ordered_json params = nlohmann::ordered_json::object());

    // Stops the connection, restores the proxies and ends the application.
    void _doExit();

    int status = STATUS_CLOSE;
    int update_status = UPDATE_STATUS_0;
    // Seconds since the epoch of the last setup().
    double last_update_time = 0;

    // For tests and the login window: the picture shown now, and whether the
    // user has signed out through this icon.
    const std::filesystem::path& shownIcon() const { return shownIcon_; }
    // The toolkit icon's tooltip as last set: TITLE, or while no node works
    // the text that says so, and below it the last notification that the
    // desktop did not show.
    const std::string& shownToolTip() const { return shownToolTip_; }
    bool signedOut() const { return signedOut_; }
    // Whether the window that stands in for a tray that no desktop shows is
    // on screen.
    bool noTrayWindowShown() const;

private:
    void _left_down_event(wxTaskBarIconEvent& event);
    void _eventHandler(ApiEvent& event);
    void _onTimer(const ApiResult& result);
    void _onCheckUpdate(const ApiResult& result);
    void _onUpdate(const ApiResult& result);
    void _onCoreFailed(bool wasConnected, const std::string& reason);
    // Failover: a report of the current connection's relay, what to do
    // about it, a move to another node (registered and connected as a node
    // chosen from the menu is), and the end of a pause between rounds.
    void _onRelayReport(const RelayReport& report);
    void _takeStep(const Failover::Step& step);
    void _moveTo(const NodeRef& node);
    void _onRetryTimer(wxTimerEvent& event);
    // The user took the connection in hand, or it ended: no move is under
    // way or due any more.
    void _failoverStopped();
    void _reponseRequestNodes(const ApiResult& result);
    void _setupIcon();
    void _doUpdateIcon();
    void _doVPNAction();
    void _refresh_nodes();
    void _doLogout(bool isAuto = false);
    // Tells the desktop's tray item, where there is one, and the window in
    // place of a tray, where it shows, that the state they show may have
    // changed.
    void _menuChanged();
    // What the window in place of a tray shows: the menu's texts.
    NoTrayWindow::State _noTrayState() const;

    void OnMenuItemClicked(wxCommandEvent& event);
    void OnNodeClicked(wxCommandEvent& event);
    void OnProxyItemClicked(wxCommandEvent& event);
    void OnLanguageClicked(wxCommandEvent& event);
    void OnAccoutClicked(wxCommandEvent& event);

    wxMenu* _create_settings_menu();
    wxMenu* _create_language_menu();
    wxMenu* _create_account_menu();
    wxMenu* _create_proxy_menu();
    wxMenu* _create_country_menu();
    wxMenu* _create_free_node_menu();
    wxMenu* _create_node_menu(const std::string& country);

    // Shared by the handlers and the menu builders.
    static bool isPremium();
    static std::optional<long long> nodeId(const nlohmann::ordered_json& node);
    static std::optional<long long> currentNodeId();
    // A member as text: a text as it is, a number in decimal, missing as empty.
    template <typename Record>
    static std::string textOf(const Record& record, const char* key) {
        const auto it = record.find(key);
        if (it == record.end() || it->is_null()) {
            return {};
        }
        return it->is_string() ? it->template get<std::string>() : it->dump();
    }

    std::filesystem::path shownIcon_;
    std::string shownToolTip_;
    // The last notification that the desktop did not show, while no later
    // one has been shown; the tooltip carries it.
    std::string notice_;
    bool signedOut_ = false;
    // Lets a callback that outlives a modal dialog see whether this object
    // still exists.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // The desktop's StatusNotifierItem where one is shown: while it is in
    // use, the toolkit's own icon is not.
    std::unique_ptr<TrayItem> item_;
    // Shows the connection in a window of its own while no tray shows the
    // icon.
    std::unique_ptr<TrayFallback> fallback_;
    Failover failover_;
    wxTimer retryTimer_;
    // A registration that a move of ours started is under way: its result
    // is not the user's choice.
    bool moving_ = false;
    // Declared last: it unregisters first, before anything else goes.
    std::unique_ptr<WxEventTarget> target_;
};

}  // namespace kestrix
