#pragma once

// The client's side of a test against the local service: Settings set up
// with the service's addresses, keys and CA bundle, HOME in a temporary
// folder, and the log going to that home's hidden folder.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/api/EventRegistry.h"
#include "src/log/LogHandler.h"
#include "tests/support/DevService.h"
#include "tests/support/TempHome.h"

namespace kestrix::test {

class ServiceClient {
public:
    explicit ServiceClient(const DevService& service);
    ~ServiceClient();

    std::string log() const;  // the log file's text so far
    SettingsFixture& settings() { return settings_; }

private:
    SettingsFixture settings_;
    std::unique_ptr<LogHandler> logger_;
};

// A test suite against one local service: the service starts once for the
// suite; each test gets a fresh client and a service with nothing recorded.
class ServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service = std::make_unique<DevService>(); }
    static void TearDownTestSuite() { service.reset(); }
    void SetUp() override;
    void TearDown() override { client.reset(); }

    // The paths of the requests the service received, oldest first.
    std::vector<std::string> paths() const;

    static inline std::unique_ptr<DevService> service;
    std::unique_ptr<ServiceClient> client;
};

// The text of a QR image as the phone reads it, line breaks included.
std::string scannedQrText(const std::filesystem::path& png);

// Records every event posted to it; waits for them with a time limit.
class CapturingTarget final : public EventTarget {
public:
    CapturingTarget() { EventRegistry::add(this); }
    ~CapturingTarget() override { EventRegistry::remove(this); }
    void deliver(const ApiEvent& event) override;

    // The events so far, once at least `count` have come or `limit` passed.
    std::vector<ApiEvent> waitFor(std::size_t count,
                                  std::chrono::milliseconds limit = std::chrono::seconds(15));
    std::vector<ApiEvent> events();

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<ApiEvent> events_;
};

}  // namespace kestrix::test
