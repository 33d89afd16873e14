// The request workers' reading of the service's answers: sign-in (by
// account id, device and e-mail), registration, node list, node
// registration, sign-out, the QR poll, the version check, the timer's
// verification and the start-up configuration. A stand-in service on
// loopback answers each request with the next of the input's answers (split
// at NUL bytes, which JSON text never holds; the last one repeats). The
// first byte picks the flow. A malformed answer may end a worker quietly;
// anything else escaping, or any memory fault, is a finding.

#include <httplib.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/api/ApiEvent.h"
#include "src/api/ApiThread.h"
#include "src/api/EventRegistry.h"
#include "src/settings/Settings.h"
#include "tests/support/TempHome.h"

using namespace kestrix;
using Json = nlohmann::ordered_json;

namespace {

class StandInService {
public:
    StandInService() {
        server_.Get(".*", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(next(), "application/json");
        });
        server_.Post(".*", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(next(), "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~StandInService() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }

    void script(std::vector<std::string> answers) {
        std::lock_guard lock(mutex_);
        answers_ = std::move(answers);
        served_ = 0;
    }

private:
    std::string next() {
        std::lock_guard lock(mutex_);
        if (answers_.empty()) {
            return {};
        }
        const std::size_t at = std::min(served_++, answers_.size() - 1);
        return answers_[at];
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> answers_;
    std::size_t served_ = 0;
};

class Capture final : public EventTarget {
public:
    Capture() { EventRegistry::add(this); }
    ~Capture() override { EventRegistry::remove(this); }
    void deliver(const ApiEvent& event) override {
        // What the windows do first with a result: read its code and dump it.
        event.data.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
};

struct Client {
    Client() : settings(platform::OsKind::Linux) {
        spdlog::set_level(spdlog::level::off);
        settings.setup();
        Settings::deploy.base_api = "http://127.0.0.1:" + std::to_string(service.port()) + "/v2";
        Settings::uuid = "0a1b2c3d4e5f6a7b";
        ApiThread::setClock(clock);
    }
    test::SettingsFixture settings;
    StandInService service;
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    Capture capture;
};

std::vector<std::string> answersIn(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> answers(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            answers.emplace_back();
        } else {
            answers.back() += static_cast<char>(data[i]);
        }
    }
    return answers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Client client;
    if (size == 0 || size > 64 * 1024) {
        return 0;
    }
    client.service.script(answersIn(data + 1, size - 1));
    Settings::setUid(-1);

    const struct {
        wxEventType event;
        Json params;
    } flows[] = {
        {EVENT_UID_LOGIN_ID, Json::object()},
        {EVENT_UUID_LOGIN_ID, Json::object()},
        {EVENT_EMAIL_LOGIN_ID, {{"email", "user@example.test"}, {"password", "secret"}}},
        {EVENT_REQUEST_NODES_ID, Json::object()},
        {EVENT_REQUEST_REGISTER_NODE_ID, {{"ip", "127.0.0.2"}}},
        {EVENT_LOGOUT_ID, Json::object()},
        {EVENT_CHECK_UPDATE_ID, Json::object()},
        {EVENT_QRCODE_LOGIN_ID, Json::object()},
        {EVENT_TIMER_ID, {{"cmd", TIMER_CMD_VERIFY_USER}, {"delay", 1}}},
    };
    const std::size_t choice = data[0] % (std::size(flows) + 1);
    if (choice == std::size(flows)) {
        Settings::setup_global_config(Settings::package_id);
        return 0;
    }
    // A fresh QR code each time, not one stored by an earlier input.
    g_last_request_code_time = 0.0;
    ApiThread worker(flows[choice].event, flows[choice].params, &client.capture);
    worker.run();
    return 0;
}
