#include "tests/support/ServiceClient.h"

#include "src/settings/Settings.h"

namespace kestrix::test {
namespace fs = std::filesystem;

ServiceClient::ServiceClient(const DevService& service)
    : settings_(platform::OsKind::Linux, "en_US.UTF-8") {
    fs::create_directories(settings_.resources() / "linux");
    fs::copy_file(service.caFile(), settings_.resources() / "linux" / "cacert.pem");
    DeploySettings deploy = Settings::deploy;
    deploy.base_api = service.baseApi();
    deploy.html_api = service.htmlApi();
    Settings::initialise(deploy);
    logger_ = std::make_unique<LogHandler>(Settings::VPN_NAME, settings_.hiddenFolder().string());
    logger_->install();
    settings_.setup();
}

ServiceClient::~ServiceClient() { LogHandler("", "").install(); }

std::string ServiceClient::log() const {
    return readFile(settings_.hiddenFolder() / "logs" / "Kestrix.log");
}

void CapturingTarget::deliver(const ApiEvent& event) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    arrived_.notify_all();
}

std::vector<ApiEvent> CapturingTarget::waitFor(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, limit, [&] { return events_.size() >= count; });
    return events_;
}

std::vector<ApiEvent> CapturingTarget::events() {
    std::lock_guard lock(mutex_);
    return events_;
}

}  // namespace kestrix::test
