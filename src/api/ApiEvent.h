#pragma once

// The result of a worker, delivered to the window or tray icon that started
// it. The event's type is the id of the request; it owns its result, and the
// copy that crosses threads carries a copy of the result.

#include <wx/event.h>

#include <string>

#include "src/api/ApiResult.h"

namespace kestrix {

class ApiEvent : public wxEvent {
public:
    ApiEvent(wxEventType event, ApiResult message);
    wxEvent* Clone() const override { return new ApiEvent(*this); }

    ApiResult data;
};

// The request ids, from the toolkit's event-type allocator.
extern const wxEventType EVENT_UUID_LOGIN_ID;
extern const wxEventType EVENT_UID_LOGIN_ID;
extern const wxEventType EVENT_EMAIL_LOGIN_ID;
extern const wxEventType EVENT_QRCODE_LOGIN_ID;
extern const wxEventType EVENT_REQUEST_NODES_ID;
extern const wxEventType EVENT_TIMER_ID;
extern const wxEventType EVENT_REQUEST_REGISTER_NODE_ID;
extern const wxEventType EVENT_LOGOUT_ID;
extern const wxEventType EVENT_CHECK_UPDATE_ID;
extern const wxEventType EVENT_UPDATE_ID;

// The tag to Bind a handler with: Bind(apiEventTag(EVENT_TIMER_ID), ...).
wxEventTypeTag<ApiEvent> apiEventTag(wxEventType id);

// Result types of the QR-code flow, carried as "type" in "data".
inline constexpr int CODE_REQUEST_SUCCESS = 0;
inline constexpr int CODE_LOGIN_SUCCESS = 1;
inline constexpr int CODE_FAILED = 2;

// Membership timer commands, carried as "cmd".
inline const std::string TIMER_CMD_VERIFY_USER = "cmd_verify_user";
inline const std::string TIMER_CMD_AUTO_LOGOUT = "cmd_auto_logout";

}  // namespace kestrix
