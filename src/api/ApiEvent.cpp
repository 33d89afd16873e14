/*
 * Defines the result event and draws its request ids from wxNewEventType during static
 * initialization. They are run-time values, so they cannot be case labels and must not be read by
 * other static initializers.
 */
#include "src/api/ApiEvent.h"

namespace kestrix {

// The window id is 0; handlers tell results apart by event type.
ApiEvent::ApiEvent(wxEventType event, ApiResult message) : wxEvent(0, event), data(std::move(message)) {}

const wxEventType EVENT_UUID_LOGIN_ID = wxNewEventType();
const wxEventType EVENT_UID_LOGIN_ID = wxNewEventType();
const wxEventType EVENT_EMAIL_LOGIN_ID = wxNewEventType();
const wxEventType EVENT_QRCODE_LOGIN_ID = wxNewEventType();
const wxEventType EVENT_REQUEST_NODES_ID = wxNewEventType();
const wxEventType EVENT_TIMER_ID = wxNewEventType();
const wxEventType EVENT_REQUEST_REGISTER_NODE_ID = wxNewEventType();
const wxEventType EVENT_LOGOUT_ID = wxNewEventType();
const wxEventType EVENT_CHECK_UPDATE_ID = wxNewEventType();
const wxEventType EVENT_UPDATE_ID = wxNewEventType();

wxEventTypeTag<ApiEvent> apiEventTag(wxEventType id) { return wxEventTypeTag<ApiEvent>(id); }

}  // namespace kestrix
