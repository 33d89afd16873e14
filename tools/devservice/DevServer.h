#pragma once

// The HTTPS server on 127.0.0.1: routes every request to the service API
// ("/v2"), the control API ("/control", loopback peers only) or the download
// site (anything else), applies overrides, keeps the request log and writes
// one console line per request.
//
// Threads: requests run on the server's worker pool; stop() may be called
// from any thread, also before run().

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/devservice/ApiHandlers.h"
#include "tools/devservice/ConsoleLog.h"
#include "tools/devservice/ControlHandlers.h"
#include "tools/devservice/DownloadSite.h"
#include "tools/devservice/OverrideTable.h"
#include "tools/devservice/RelayUsers.h"
#include "tools/devservice/RequestLog.h"
#include "tools/devservice/ServiceStore.h"

namespace kestrix::devservice {

class DevServer {
public:
    static constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

    // Throws std::runtime_error when the certificate or key cannot be used,
    // or `trojanDb` (a TrojanUserTable's option file; empty: none) is not fit.
    DevServer(const std::filesystem::path& cert, const std::filesystem::path& key,
              const std::string& keyText, nlohmann::json nodes, std::filesystem::path downloads,
              const std::filesystem::path& trojanDb = {});
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    // Binds 127.0.0.1:`port` (0: any free port) and returns the port; the
    // socket accepts connections from here on, and run() serves them.
    int bind(int port);
    // Serves until stop(). Returns false when serving could not start.
    bool run();
    void stop();

    // Shared with the relay, which checks devices and writes console lines.
    const ServiceStore& store() const { return store_; }
    ConsoleLog& console() { return console_; }

private:
    void handle(const httplib::Request& request, httplib::Response& response);
    Answer serve(const httplib::Request& request);
    // Sleeps for `delay`; false when the server is stopping meanwhile.
    bool pause(std::chrono::milliseconds delay);
    static void send(const Answer& answer, const httplib::Request& request,
                     httplib::Response& response);

    httplib::SSLServer server_;
    ServiceStore store_;
    OverrideTable overrides_;
    RequestLog requests_;
    ConsoleLog console_;
    std::unique_ptr<RelayUsers> relayUsers_;  // null without --trojan-db
    ApiHandlers api_;
    ControlHandlers control_;
    DownloadSite downloads_;

    std::mutex stopMutex_;
    std::condition_variable stopSignal_;
    bool stopping_ = false;
};

}  // namespace kestrix::devservice
