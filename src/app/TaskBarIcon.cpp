#include "src/app/TaskBarIcon.h"

#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/bmpbndl.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/utils.h>

#include <chrono>
#include <utility>

#include "src/api/Api.h"
#include "src/api/ApiResult.h"
#include "src/api/ApiThread.h"
#include "src/app/RootWindow.h"
#include "src/app/Toast.h"
#include "src/app/TrayFallback.h"
#include "src/app/TrayItem.h"
#include "src/clipBoard/ClipBoard.h"
#include "src/config/Config.h"
#include "src/config/NodeFields.h"
#include "src/fileTools/FileTool.h"
#include "src/log/Log.h"
#include "src/server/Server.h"
#include "src/settings/Settings.h"
#include "src/settings/Texts.h"

namespace kestrix {
namespace {

using Json = nlohmann::ordered_json;

// A membership timer never waits longer than this; a longer membership ends
// in an automatic sign-out after it.
constexpr long long kLongestTimerDelay = 2592000;  // 30 days, in seconds
// A connect more than this long after the last node list fetches a new one.
constexpr double kNodeListLifetime = 60;  // seconds

// Wall-clock time, fractions included, so that the age of a node list and the rest of a membership
// are measured on the same clock.
double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

long long membershipSecondsLeft() {
    return Settings::membershipSecondsLeft(nowSeconds());
}

// Only a numeric 200 counts: a result without a code, or with the text "200", is a failure.
bool succeeded(const ApiResult& result) {
    const auto code = result.find("code");
    return code != result.end() && *code == 200;
}

// Runs a handler's body; an exception must not leave a toolkit handler.
template <typename Body>
void guarded(const char* where, Body body) {
    try {
        body();
    } catch (const std::exception& e) {
        LOG_ERROR(std::string(where) + " error=" + e.what());
    }
}

}  // namespace

bool TaskBarIcon::isPremium() {
    // A missing member_type reads as null, which is not equal to 1, so an incomplete user record
    // counts as not premium.
    return Settings::data.value("member_type", nlohmann::json()) == 1;
}

std::optional<long long> TaskBarIcon::nodeId(const Json& node) {
    return nodefields::integerValue(node.value("id", Json()));
}

// Empty both when no node is chosen and when the node's id is no integer, so two empty results do
// not prove that the same node is meant.
std::optional<long long> TaskBarIcon::currentNodeId() {
    return Config::current_node ? nodeId(*Config::current_node) : std::nullopt;
}

TaskBarIcon::TaskBarIcon() : wxTaskBarIcon() {
    Bind(wxEVT_TASKBAR_LEFT_DOWN, &TaskBarIcon::_left_down_event, this);
    for (const wxEventType id :
         {EVENT_REQUEST_NODES_ID, EVENT_REQUEST_REGISTER_NODE_ID, EVENT_TIMER_ID, EVENT_LOGOUT_ID,
          EVENT_CHECK_UPDATE_ID, EVENT_UPDATE_ID}) {
        Bind(apiEventTag(id), &TaskBarIcon::_eventHandler, this);
    }
    retryTimer_.SetOwner(this);
    Bind(wxEVT_TIMER, &TaskBarIcon::_onRetryTimer, this, retryTimer_.GetId());
    status = STATUS_CLOSE;
    update_status = UPDATE_STATUS_0;
    target_ = std::make_unique<WxEventTarget>(this);
    item_ = TrayItem::create(TITLE, {[this] { return CreatePopupMenu(); },
                                     [this](bool inUse) {
                                         if (inUse) {
                                             RemoveIcon();
                                         }
                                         _setupIcon();
                                         if (fallback_) {
                                             fallback_->trayChanged();
                                         }
                                     }});
    // The window's buttons take the menu's own way.
    const auto menuChoice = [this](int id) {
        return [this, id] {
            wxCommandEvent choice(wxEVT_MENU, id);
            OnMenuItemClicked(choice);
        };
    };
    fallback_ = std::make_unique<TrayFallback>(
        TrayFallback::Owner{TITLE,
                            [this] { return item_ && item_->inUse(); },
                            [this] { return _noTrayState(); },
                            {menuChoice(MENU_TOGGLE_INDEX), menuChoice(MENU_EXIT_INDEX)}});
    _setupIcon();

    const std::weak_ptr<bool> alive = alive_;
    // A notification that the desktop did not show stays readable in the
    // tooltip until one that it shows follows.
    Toast::setListener([this, alive](const std::string& message, bool shown) {
        if (alive.expired() || signedOut_) {
            return;
        }
        const std::string notice = shown ? std::string() : message;
        if (notice != notice_) {
            notice_ = notice;
            _setupIcon();
        }
    });

    // A core that does not get ready, or a connected one that cannot be kept
    // running, closes the connection. The news comes on a launcher or watcher
    // thread; the newest tray icon takes it on the UI thread, unless a start
    // or stop has replaced that connection meanwhile.
    Server::onCoreFailed([this, alive](const CoreFailure& failure) {
        wxTheApp->CallAfter([this, alive, failure] {
            if (!alive.expired() && !signedOut_ && failure.connection == Server::connection()) {
                _onCoreFailed(failure.wasConnected, failure.reason);
            }
        });
    });
    // How the relay of the current connection answers, as its core says.
    Server::onRelayReport([this, alive](const RelayReport& report) {
        wxTheApp->CallAfter([this, alive, report] {
            if (!alive.expired() && !signedOut_ && report.connection == Server::connection()) {
                guarded("TaskBarIcon._onRelayReport", [&] { _onRelayReport(report); });
            }
        });
    });
    // Connected, but git's proxy stays the user's own: the user hears why.
    Server::onGitLeft([this, alive](std::uint64_t connection) {
        wxTheApp->CallAfter([this, alive, connection] {
            if (!alive.expired() && !signedOut_ && connection == Server::connection()) {
                Toast::show(
                    fillText(Settings::get_text("git_left"), Settings::VPN_CONFIG_DIR.string()));
            }
        });
    });
}

TaskBarIcon::~TaskBarIcon() {
    retryTimer_.Stop();
    fallback_.reset();
    item_.reset();
    target_.reset();
}

void TaskBarIcon::setup() {
    // Stamped before the request, because the arriving list leads to _doVPNAction, which calls
    // setup() again when the stamp is over 60 seconds old. Left at its initial 0, the two would
    // keep calling each other.
    last_update_time = nowSeconds();
    status = STATUS_OPENING;
    _startEvent(EVENT_REQUEST_NODES_ID);

    // With 10 days left, the delay is 864000 and the user is verified again when it ends. With 40
    // days left, 3456000 is cut to 2592000 and the command becomes the automatic sign-out.
    long long delay = membershipSecondsLeft();
    std::string cmd = TIMER_CMD_VERIFY_USER;
    if (delay > kLongestTimerDelay) {
        delay = kLongestTimerDelay;
        cmd = TIMER_CMD_AUTO_LOGOUT;
    }
    _startEvent(EVENT_TIMER_ID, {{"cmd", cmd}, {"delay", delay}});
    _menuChanged();
}

void TaskBarIcon::_startEvent(wxEventType eventId, Json params) {
    if (!target_) {
        return;  // signed out: nobody would take the result
    }
    ApiThread::start(eventId, std::move(params), target_.get());
}

void TaskBarIcon::_left_down_event(wxTaskBarIconEvent&) {
    wxMenu* menu = CreatePopupMenu();
    PopupMenu(menu);
    // PopupMenu does not take ownership, so the menu built for this click is deleted here.
    delete menu;
}

void TaskBarIcon::_eventHandler(ApiEvent& event) {
    if (signedOut_) {
        return;  // queued before the sign-out; the session it belongs to is over
    }
    const ApiResult& result = event.data;
    const wxEventType type = event.GetEventType();
    if (!succeeded(result)) {
        LOG_DEBUG("TaskBarIcon._eventHandler event.id=" + std::to_string(type) +
                  "; event.data=" + maskedForLog(result));
        // A move of ours tells the user its outcome once, not each request.
        const bool ofMove =
            moving_ && (type == EVENT_REQUEST_REGISTER_NODE_ID || type == EVENT_REQUEST_NODES_ID);
        if (!ofMove) {
            Toast::show(textOf(result, "message"));
        }
    }
    guarded("TaskBarIcon._eventHandler", [&] {
        if (type == EVENT_TIMER_ID) {
            _onTimer(result);
        } else if (type == EVENT_REQUEST_NODES_ID) {
            _reponseRequestNodes(result);
        } else if (type == EVENT_CHECK_UPDATE_ID) {
            _onCheckUpdate(result);
        } else if (type == EVENT_UPDATE_ID) {
            _onUpdate(result);
        } else if (type == EVENT_LOGOUT_ID) {
            if (succeeded(result)) {
                _doLogout(false);
            }
        } else if (type == EVENT_REQUEST_REGISTER_NODE_ID) {
            const bool ofMove = std::exchange(moving_, false);
            if (!succeeded(result)) {
                status = STATUS_CLOSE;
                if (ofMove) {
                    // No way through that node: it failed like a dead relay.
                    _takeStep(failover_.relayDown());
                } else {
                    _failoverStopped();
                }
                return;
            }
            if (!ofMove) {
                failover_.chosen(Config::current_node, isPremium());
            }
            const Json& record = Config::config;
            const std::string host = record.value("local_addr", Json()).is_string()
                                         ? record["local_addr"].get<std::string>()
                                         : Config::proxy_address;
            const int port = record.value("local_port", Json()).is_number_integer()
                                 ? record["local_port"].get<int>()
                                 : Config::proxy_port;
            Server::start(host, port);
            status = STATUS_OPEN;
            _doUpdateIcon();
        }
    });
    _menuChanged();
}

void TaskBarIcon::_onTimer(const ApiResult& result) {
    if (!succeeded(result)) {
        // A failed timer request ends the session just as an expired membership does.
        _doLogout(true);
        return;
    }
    const Json cmd = result.value("cmd", Json());
    if (cmd == TIMER_CMD_VERIFY_USER) {
        const Json user = result.value("data", Json());
        // The whole user record is replaced, so premium status and account texts follow the fresh
        // answer. Anything but an object becomes an empty record.
        Settings::data = user.is_object() ? user : Json::object();
        // A membership that is still valid arms nothing here: the next
        // setup() does.
        if (membershipSecondsLeft() <= 0) {
            _doLogout(true);
        }
    } else if (cmd == TIMER_CMD_AUTO_LOGOUT) {
        _doLogout(true);
    }
}

void TaskBarIcon::_reponseRequestNodes(const ApiResult& result) {
    if (succeeded(result)) {
        try {
            Config::setup_nodes(result.value("data", Json()), isPremium());
        } catch (const ConfigWriteError& e) {
            LOG_ERROR(std::string("TaskBarIcon._reponseRequestNodes error=") + e.what());
            Toast::show(e.what());
            if (!Config::current_node) {
                status = STATUS_CLOSE;  // nothing to connect through; the user may try again
            }
        }
    }
    // Also reached after a failed request or a failed write: a node that is already chosen is
    // enough to go on.
    if (Config::current_node) {
        _doVPNAction();
    }
}

void TaskBarIcon::_onCoreFailed(bool wasConnected, const std::string& reason) {
    status = STATUS_CLOSE;
    _failoverStopped();
    _setupIcon();
    Toast::show(
        fillText(Settings::get_text(wasConnected ? "core_stopped" : "core_not_started"), reason));
}

void TaskBarIcon::_onRelayReport(const RelayReport& report) {
    if (report.networkChanged) {
        LOG_INFO("TaskBarIcon the network changed");
        _takeStep(failover_.networkChanged());
        return;
    }
    const bool up = report.health == RelayReport::Health::Up;
    LOG_INFO(std::string("TaskBarIcon relay ") + (up ? "up" : "down " + report.reason) +
             " node=" + textOf(Config::current_node ? *Config::current_node : Json(), "id"));
    _takeStep(up ? failover_.relayUp() : failover_.relayDown());
}

void TaskBarIcon::_takeStep(const Failover::Step& step) {
    using Kind = Failover::Step::Kind;
    switch (step.kind) {
        case Kind::Stay:
            return;
        case Kind::MoveTo:
            _moveTo(step.node);
            return;
        case Kind::NoneWorks:
            LOG_INFO("TaskBarIcon no node works; the next round in " +
                     std::to_string(step.pause.count()) + " ms");
            retryTimer_.StartOnce(static_cast<int>(step.pause.count()));
            if (step.tell) {
                Toast::show(Settings::get_text("no_node_works"));
            }
            _setupIcon();
            return;
        case Kind::Moved:
            Toast::show(fillText(Settings::get_text("node_moved"), textOf(*step.node, "name")));
            return;
        case Kind::WorksAgain:
            retryTimer_.Stop();
            Toast::show(
                fillText(Settings::get_text("node_works_again"), textOf(*step.node, "name")));
            _setupIcon();
            return;
    }
}

void TaskBarIcon::_moveTo(const NodeRef& node) {
    LOG_INFO("TaskBarIcon moves to node " + textOf(*node, "id"));
    if (currentNodeId() != nodeId(*node)) {
        try {
            Config::changeNode(node);
        } catch (const ConfigWriteError& e) {
            LOG_ERROR(std::string("TaskBarIcon._moveTo error=") + e.what());
            if (!e.configWritten()) {
                _takeStep(failover_.relayDown());  // no way through it: the next one
                return;
            }
        }
    }
    // The way a node chosen from the menu goes (but for the icon's pause): a
    // new registration and a new core, also when it is the current node
    // tried again.
    Server::stop();
    moving_ = true;
    _doVPNAction();
}

void TaskBarIcon::_onRetryTimer(wxTimerEvent&) {
    if (signedOut_) {
        return;
    }
    guarded("TaskBarIcon._onRetryTimer", [&] { _takeStep(failover_.pauseOver()); });
}

void TaskBarIcon::_failoverStopped() {
    moving_ = false;
    retryTimer_.Stop();
    const bool wasOut = failover_.noneWorks();
    failover_.stopped();
    if (wasOut) {
        _setupIcon();
    }
}

void TaskBarIcon::_onCheckUpdate(const ApiResult& result) {
    if (!succeeded(result)) {
        update_status = UPDATE_STATUS_0;
        return;
    }
    if (!rootWindow) {
        LOG_ERROR("TaskBarIcon._onCheckUpdate error=no login window to ask the user");
        update_status = UPDATE_STATUS_0;
        return;
    }
    // The dialog is modal: by the time it returns, this icon may have been
    // signed out or even deleted.
    const std::weak_ptr<bool> alive = alive_;
    // Copied out of the result because the callback below keeps its own copy.
    const std::string version = result.value("version", "");
    rootWindow->show_dialog(
        Settings::get_text("update_ask"), "",
        [this, alive, version] {
            if (alive.expired() || signedOut_) {
                return;
            }
            update_status = UPDATE_STATUS_2;
            _startEvent(EVENT_UPDATE_ID, {{"version", version}});
            _menuChanged();
        },
        [this, alive] {
            if (!alive.expired()) {
                update_status = UPDATE_STATUS_0;
                _menuChanged();
            }
        });
}

void TaskBarIcon::_onUpdate(const ApiResult& result) {
    if (!succeeded(result)) {
        // Back to idle, which enables the menu's update item again.
        update_status = UPDATE_STATUS_0;
        return;
    }
    if (Settings::profile.announcesInstalledUpdate) {
        update_status = UPDATE_STATUS_3;
        if (rootWindow) {
            rootWindow->show_message(Settings::get_text("update_finished"));
        }
    }
    // A successful update ends the application, whether or not it was announced.
    _doExit();
}

void TaskBarIcon::_setupIcon() {
    // While no node works the connection is not open, whatever the status
    // row says: the picture and the tooltip say so.
    const bool noneWorks = failover_.noneWorks();
    shownIcon_ =
        status == STATUS_OPEN && !noneWorks ? Settings::VPN_ICON_G_PATH : Settings::VPN_ICON_PATH;
    const std::string title = noneWorks ? Settings::get_text("no_node_tooltip") : TITLE;
    _menuChanged();
    const wxImage picture(wxString(shownIcon_.native()), wxBITMAP_TYPE_PNG);
    if (!picture.IsOk()) {
        LOG_ERROR("TaskBarIcon._setupIcon error=cannot load " + shownIcon_.string());
        return;
    }
    // While the desktop's item may still come into use, the toolkit's icon
    // stays away: the desktop would show both.
    if (item_ && (item_->inUse() || item_->deciding())) {
        item_->setToolTip(title, notice_);
        item_->setIcon(picture);
        return;
    }
    shownToolTip_ = notice_.empty() ? title : title + "\n" + notice_;
    SetIcon(wxBitmapBundle::FromBitmap(wxBitmap(picture)), wxString::FromUTF8(shownToolTip_));
}

void TaskBarIcon::_menuChanged() {
    if (item_ && !signedOut_) {
        item_->menuChanged();
    }
    if (fallback_) {
        fallback_->stateChanged();
    }
}

bool TaskBarIcon::noTrayWindowShown() const { return fallback_ && fallback_->windowShown(); }

void TaskBarIcon::_doUpdateIcon() {
    // Holds the UI thread for half a second, so no other event is handled before the picture
    // changes.
    wxMilliSleep(500);
    _setupIcon();
}

void TaskBarIcon::_doVPNAction() {
    if (Server::isRun()) {
        status = STATUS_CLOSE;
        _failoverStopped();
        Server::stop();
        _doUpdateIcon();
        return;
    }
    status = STATUS_OPENING;
    // The pause shows a click its effect; a move of ours has no click to
    // answer, and the connection waits for nothing.
    if (moving_) {
        _setupIcon();
    } else {
        _doUpdateIcon();
    }
    if (nowSeconds() - last_update_time > kNodeListLifetime) {
        setup();
        return;
    }
    if (!Config::current_node) {
        LOG_ERROR("TaskBarIcon._doVPNAction error=no current node to connect through");
        return;
    }
    _startEvent(EVENT_REQUEST_REGISTER_NODE_ID,
                {{"ip", Config::current_node->value("ip", Json())}});
}

void TaskBarIcon::_refresh_nodes() {
    ApiResult result;
    try {
        result = Api::get_nodes();
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("TaskBarIcon._refresh_nodes error=") + e.what());
        return;
    }
    if (!succeeded(result)) {
        return;
    }
    const std::optional<long long> before = currentNodeId();
    const bool hadNode = Config::current_node != nullptr;
    try {
        // Without a current node (the first list failed, was empty, or gave
        // no node to choose) the fresh list is taken as that first list would
        // have been: a node is chosen, and connecting goes on through it.
        if (hadNode) {
            Config::refresh_nodes(result.value("data", Json()), isPremium());
        } else {
            Config::setup_nodes(result.value("data", Json()), isPremium());
        }
    } catch (const ConfigWriteError& e) {
        LOG_ERROR(std::string("TaskBarIcon._refresh_nodes error=") + e.what());
        Toast::show(e.what());
    }
    if (Config::current_node && currentNodeId() != before) {
        _failoverStopped();
        _doVPNAction();
    }
}

void TaskBarIcon::OnMenuItemClicked(wxCommandEvent& event) {
    guarded("TaskBarIcon.OnMenuItemClicked", [&] {
        switch (event.GetId()) {
            case MENU_TOGGLE_INDEX:
                _failoverStopped();
                _doVPNAction();
                break;
            case MENU_UPDATE_INDEX:
                update_status = UPDATE_STATUS_1;
                _startEvent(EVENT_CHECK_UPDATE_ID);
                break;
            case MENU_EXIT_INDEX:
                _doExit();
                break;
            case MENU_REFRESH_NODES_INDEX:
                _refresh_nodes();
                break;
            default:
                break;
        }
    });
}

void TaskBarIcon::OnNodeClicked(wxCommandEvent& event) {
    guarded("TaskBarIcon.OnNodeClicked", [&] {
        const long long id = event.GetId();
        if (currentNodeId() == id) {
            return;
        }
        for (const NodeRef& node : Config::nodes) {
            if (nodeId(*node) != id) {
                continue;
            }
            try {
                Config::changeNode(node);
            } catch (const ConfigWriteError& e) {
                LOG_ERROR(std::string("TaskBarIcon.OnNodeClicked error=") + e.what());
                Toast::show(e.what());
                if (!e.configWritten()) {
                    return;  // the old node is still current and configured
                }
            }
            _failoverStopped();
            Server::stop();
            _doVPNAction();
            return;
        }
    });
}

void TaskBarIcon::OnProxyItemClicked(wxCommandEvent& event) {
    guarded("TaskBarIcon.OnProxyItemClicked", [&] {
        std::string text;
        // Undoes the submenu numbering: id 702 gives 702 - 700 = 2, the address.
        switch (event.GetId() - MENU_PROXY_INDEX * 100) {
            case 1:
                text = Config::proxy_type;
                break;
            case 2:
                text = Config::proxy_address;
                break;
            case 3:
                text = std::to_string(Config::proxy_port);
                break;
            default:
                break;
        }
        if (ClipBoard::setClipboardData(text)) {
            Toast::show(Settings::get_text("proxy_copyed"));
        }
    });
}

void TaskBarIcon::OnLanguageClicked(wxCommandEvent& event) {
    guarded("TaskBarIcon.OnLanguageClicked", [&] {
        const int language = event.GetId() - MENU_LANGUAGE_INDEX * 100;
        if (Settings::settings.value("language", Json()) == language) {
            return;
        }
        Settings::setLanguage(language);
        _menuChanged();
    });
}

void TaskBarIcon::OnAccoutClicked(wxCommandEvent& event) {
    guarded("TaskBarIcon.OnAccoutClicked", [&] {
        switch (event.GetId() - MENU_ACCOUNT_INDEX * 100) {
            case 1: {
                // Copies what the account item shows: the e-mail, or the uid for a user without
                // one. Its id is 201 * 100 + 1 = 20101.
                const std::string email = textOf(Settings::data, "email");
                const std::string text = email.empty() ? textOf(Settings::data, "uid") : email;
                if (ClipBoard::setClipboardData(text)) {
                    Toast::show(Settings::get_text("uid_copyed"));
                }
                break;
            }
            case 2:
                // Only asks for the sign-out; _eventHandler carries it out once the request has
                // succeeded.
                _startEvent(EVENT_LOGOUT_ID);
                break;
            default:
                break;
        }
    });
}

void TaskBarIcon::_doLogout(bool isAuto) {
    if (signedOut_) {
        return;
    }
    signedOut_ = true;
    retryTimer_.Stop();
    // From here on every result still under way is dropped.
    target_.reset();
    if (!isAuto) {
        guarded("TaskBarIcon._doLogout",
                [] { FileTool::deleteFile(Settings::VPN_SESSION_PATH.string()); });
    }
    if (rootWindow) {
        rootWindow->show_account_ui();
    }
    guarded("TaskBarIcon._doLogout", [] { Server::stop(); });
    RemoveIcon();
    fallback_.reset();
    item_.reset();
}

void TaskBarIcon::_doExit() {
    // Guarded so that an exception while shutting down the server does not keep the application
    // from ending.
    guarded("TaskBarIcon._doExit", [] { Server::exit(); });
    wxMilliSleep(200);
    wxExit();
}

}  // namespace kestrix
