#pragma once

// A request worker: one flow on a detached thread of its own, its result
// posted to the target that started it. Called on a worker thread; posts,
// never touches UI. A malformed answer ends the worker without posting.

#include <wx/event.h>

#include <atomic>
#include <memory>
#include <string>

#include "src/api/ApiResult.h"
#include "src/api/EventRegistry.h"
#include "src/settings/Clock.h"

namespace kestrix {

// Wall-clock seconds at which the last QR code request was answered 200;
// 0 at start, so a process's first QR flow always begins afresh. Shared by
// every QR worker.
extern std::atomic<double> g_last_request_code_time;

class ApiThread : public std::enable_shared_from_this<ApiThread> {
public:
    // `wxObject` is read here only: the worker keeps its registration id,
    // so a result for a target that is gone is dropped. Construct on the
    // thread that owns the target.
    ApiThread(wxEventType eventId, nlohmann::ordered_json params, EventTarget* wxObject);

    // Creates the worker and starts it at once on a detached thread; the
    // process's end does not wait for it.
    static std::shared_ptr<ApiThread> start(wxEventType eventId, nlohmann::ordered_json params,
                                            EventTarget* wxObject);

    // Sets `stopped`; only the QR-code flow looks at it.
    void cancel() { stopped = true; }
    bool isStopped() const { return stopped; }

    // The thread's body: the flow chosen by `eventId`.
    void run();

    // The wall clock that the timer sleeps on; tests install a manual one.
    static void setClock(std::shared_ptr<const Clock> clock);

private:
    static std::shared_ptr<const Clock> clock();
    void post(ApiResult result) const;
    void _scheduleTime(const std::string& cmd, long long delay);
    void _scheduleTimeAction(const std::string& cmd);
    void _doQrcodeLogin();
    void _checkUpdate();
    void _doUpdate();
    void postQrFailure(const std::string& message) const;

    const wxEventType eventId;
    const nlohmann::ordered_json params;
    const TargetId targetId;
    std::atomic<bool> stopped{false};
};

}  // namespace kestrix
