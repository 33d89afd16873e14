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

void ServiceTest::SetUp() {
    service->reset();
    client = std::make_unique<ServiceClient>(*service);
    service->reset();  // forget the start-up's configuration request
}

std::vector<std::string> ServiceTest::paths() const {
    std::vector<std::string> result;
    for (const auto& request : service->requests()) {
        result.push_back(request["path"]);
    }
    return result;
}

std::string scannedQrText(const fs::path& png) {
    // QR codes only: zbar now and then reads a run of glyphs beside the code
    // as a one-dimensional barcode, whose digits it would print too.
    std::string text = runProgram({"zbarimg", "--raw", "-q", "--nodbus", "-Sdisable",
                                   "-Sqrcode.enable", png.string()})
                           .output;
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();  // zbarimg ends its output with a line break of its own
    }
    return text;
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
