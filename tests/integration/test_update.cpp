/*
 * Runs the client's version check and its update on the test's own thread and compares the JSON
 * they post with what the tray should be told. A local service plays both the API and the download
 * site, and its overrides produce refusals, broken connections and malformed answers. For the
 * update, the platform's installer is replaced through a factory by one that only records what it
 * is given, so a test can see which file would have been installed, or that none was. Tests that
 * loop over cases reset the service or take a new recorder for each one, so that a case does not
 * see the traces of the one before.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "src/api/ApiEvent.h"
#include "src/api/ApiThread.h"
#include "src/api/Installer.h"
#include "src/platform/CodeSignRecorder.h"
#include "src/platform/Platform.h"
#include "src/settings/Settings.h"
#include "tests/support/DevService.h"
#include "tests/support/Processes.h"
#include "tests/support/ServiceClient.h"

namespace kestrix {
namespace {
using Json = nlohmann::ordered_json;
using test::CapturingTarget;

// Posted with code -1 for more than a lost connection: a download that leaves https and a file
// that cannot be written end in the same text.
const std::string kErrInvalid = "The network connection is not available. Please check the network";
const Json kLatest{{"code", 201}, {"message", "Already the latest version"}};
const Json kOk{{"code", 200}, {"message", "ok"}};

// Stands in for the platform's installer: remembers what it was handed, what
// the file held at that moment and whether it was held.
struct InstallerProbe {
    // Each install call adds one entry to all four lists, so the same index in each belongs to the
    // same call. The test keeps the probe through a shared pointer because the installer itself is
    // owned by the flow.
    std::vector<std::filesystem::path> files;
    std::vector<std::string> contents;
    std::vector<std::string> versions;
    std::vector<std::vector<std::filesystem::path>> held;
};

class FakeInstaller final : public Installer {
public:
    explicit FakeInstaller(std::shared_ptr<InstallerProbe> probe) : probe_(std::move(probe)) {}
    // The update asks the download site for this name and stores the file under it, so it has to
    // agree with localInstaller() and with the file the tests put in the service's downloads.
    std::string fileName() const override { return "KestrixInstaller.dmg"; }
    ApiResult install(const codesign::HeldFile* file, const std::string& version) override {
        probe_->files.push_back(file->path());
        // The content and the list of held files are read during the call, since the hold is gone
        // once the flow has ended.
        probe_->contents.push_back(test::readFile(file->path()));
        probe_->versions.push_back(version);
        probe_->held.push_back(codesign::heldFiles());
        return {{"code", 200}, {"message", "ok"}};
    }

private:
    std::shared_ptr<InstallerProbe> probe_;
};

class Update : public test::ServiceTest {
protected:
    void TearDown() override {
        // The factory is global and would otherwise hand this test's fake installer to the next
        // test.
        Installer::setFactory(nullptr);
        ServiceTest::TearDown();
    }

    // Runs the flow on this thread; what it posted, if anything.
    std::optional<Json> runFlow(wxEventType id, Json params = Json::object()) {
        // run() is called directly and no thread is started, so whatever the flow posts has been
        // captured when it returns. An empty result means that nothing was posted, which is
        // different from a posted failure; more than one event fails the test.
        CapturingTarget target;
        ApiThread(id, std::move(params), &target).run();
        const auto events = target.events();
        EXPECT_LE(events.size(), 1u);
        if (events.empty()) {
            return std::nullopt;
        }
        EXPECT_EQ(events[0].GetEventType(), id);
        return events[0].data;
    }

    std::shared_ptr<InstallerProbe> useFakeInstaller() {
        auto probe = std::make_shared<InstallerProbe>();
        // The factory keeps its own share of the probe. Calling this again replaces the factory
        // and starts an empty probe, which is how the loops below separate their cases.
        Installer::setFactory([probe] { return std::make_unique<FakeInstaller>(probe); });
        return probe;
    }

    std::filesystem::path localInstaller() const {
        return Settings::VPN_CONFIG_DIR / "KestrixInstaller.dmg";
    }
};

TEST_F(Update, VersionsCompareAsTextAgainstTheClientsOwn) {
    // A newer version goes with the answer, for the update that follows.
    const std::pair<std::string, bool> cases[] = {
        {"1.3.0", false}, {"1.10.0", false}, {"", false},    {"1.2.9", false},
        {"1.3.1", true},  {"1.4", true},     {"1.3.0.1", true}, {"2", true},
    };
    for (const auto& [version, newer] : cases) {
        SCOPED_TRACE(version);
        service->reset();
        service->setVersion(version);
        // These objects keep the order of their keys and compare by it, so the version has to come
        // last in the posted answer as well.
        const Json offered{{"code", 200}, {"message", "ok"}, {"version", version}};
        EXPECT_EQ(runFlow(EVENT_CHECK_UPDATE_ID), newer ? offered : kLatest);
    }
    const auto requests = service->requests();
    // The reset in each round also clears the recorded requests, so after eight cases only the
    // request of the last one is left.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/v2/manage/version");
    EXPECT_EQ(Json::parse(requests[0]["body"].get<std::string>()),
              (Json{{"package_id", Settings::package_id}, {"uuid", Settings::uuid}}));
}

TEST_F(Update, VersionAnswersOfOtherShapes) {
    // The second part is the expected post. Missing data and data without a version both count as
    // being up to date, while a value of the wrong type, text for the object or a number for the
    // version, ends the flow silently.
    const std::pair<std::string, std::optional<Json>> cases[] = {
        {R"({"code": 200, "message": "ok", "data": {}})", kLatest},
        {R"({"code": 200, "message": "ok"})", kLatest},
        // Malformed: the worker ends without posting.
        {R"({"code": 200, "message": "ok", "data": "1.4"})", std::nullopt},
        {R"({"code": 200, "message": "ok", "data": {"current_version": 2}})", std::nullopt},
    };
    for (const auto& [body, expected] : cases) {
        SCOPED_TRACE(body);
        service->reset();
        service->override({{"path", "/v2/manage/version"}, {"body", body}});
        EXPECT_EQ(runFlow(EVENT_CHECK_UPDATE_ID), expected);
    }
}

TEST_F(Update, FailedVersionRequestIsPostedUnchangedAndLogged) {
    // The first part is the rule given to the service, the second what must be posted. In the last
    // case the answer has no code, and none is added on the way to the tray.
    const std::pair<Json, Json> cases[] = {
        {{{"path", "/v2/manage/version"}, {"code", 503}, {"message", "busy"}},
         {{"code", 503}, {"message", "busy"}}},
        {{{"path", "/v2/manage/version"}, {"drop", true}},
         {{"code", -1}, {"message", kErrInvalid}}},
        {{{"path", "/v2/manage/version"}, {"body", R"({"message": "no code"})"}},
         {{"message", "no code"}}},
    };
    for (const auto& [rule, expected] : cases) {
        SCOPED_TRACE(rule.dump());
        service->reset();
        service->override(rule);
        EXPECT_EQ(runFlow(EVENT_CHECK_UPDATE_ID), expected);
        // The log is searched for the compact dump of the same object. The three dumps differ, so
        // an entry from an earlier case cannot satisfy a later one.
        EXPECT_NE(client->log().find("Api.get_version_config failed. error=" + expected.dump()),
                  std::string::npos);
    }
}

TEST_F(Update, InstallerIsDownloadedIntoTheHiddenFolderAndHandedToTheInstaller) {
    const auto probe = useFakeInstaller();
    test::writeFile(service->downloads() / "KestrixInstaller.dmg", std::string(5000, 'k'));
    // An older file already lies at the target, so the 5000 bytes seen by the installer prove that
    // it was replaced and not appended to or reused.
    test::writeFile(localInstaller(), "an older download");

    EXPECT_EQ(runFlow(EVENT_UPDATE_ID, {{"version", "1.4"}}), kOk);
    EXPECT_EQ(probe->files, std::vector<std::filesystem::path>{localInstaller()});
    EXPECT_EQ(probe->contents, std::vector<std::string>{std::string(5000, 'k')});
    // Held since it was created, and handed on with the announced version.
    EXPECT_EQ(probe->held, (std::vector<std::vector<std::filesystem::path>>{{localInstaller()}}));
    EXPECT_EQ(probe->versions, std::vector<std::string>{"1.4"});
    // The hold covers the installer's call and has to be released by the time the flow ends.
    EXPECT_TRUE(codesign::heldFiles().empty());
    const auto requests = service->requests();
    // A single request means that the update goes straight to the download and does not ask for
    // the version again.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/KestrixInstaller.dmg");
    // Only the beginning of the host is compared, since a port may follow the name.
    EXPECT_EQ(requests[0]["host"].get<std::string>().rfind("download.kestrix.localhost", 0), 0u);
}

TEST_F(Update, FailedDownloadIsPostedAndNothingIsInstalled) {
    // A null rule means no override, so the service answers for a file that is really absent. The
    // 403 is posted as a 404 too: the site's own status is not passed on.
    const std::pair<Json, Json> cases[] = {
        // No such file on the download site.
        {nullptr, {{"code", 404}, {"message", "not found"}}},
        {{{"path", "/KestrixInstaller.dmg"}, {"http_status", 403}, {"body", "forbidden"}},
         {{"code", 404}, {"message", "not found"}}},
        // The connection breaks: posted, so the tray does not stay busy.
        {{{"path", "/KestrixInstaller.dmg"}, {"drop", true}},
         {{"code", -1}, {"message", kErrInvalid}}},
    };
    for (const auto& [rule, expected] : cases) {
        SCOPED_TRACE(rule.dump());
        service->reset();
        const auto probe = useFakeInstaller();
        std::filesystem::remove(service->downloads() / "KestrixInstaller.dmg");
        if (!rule.is_null()) {
            // The file is put in place before the rule is set, so the failure comes from the rule
            // and not from a missing file.
            test::writeFile(service->downloads() / "KestrixInstaller.dmg", "image");
            service->override(rule);
        }
        EXPECT_EQ(runFlow(EVENT_UPDATE_ID), expected);
        EXPECT_TRUE(probe->files.empty());
    }
}

// A plain-http server with a copy of the installer, and an https one that
// redirects every request to where a test says; both on loopback, stopped
// when the object goes.
class RedirectingSites {
public:
    explicit RedirectingSites(const std::filesystem::path& certs)
        : https_((certs / "server.pem").c_str(), (certs / "server.key").c_str()) {
        http_.Get("/KestrixInstaller.dmg", [this](const httplib::Request&, httplib::Response& r) {
            // Counted on the server's thread and read by the test, hence the atomic.
            ++plainRequests;
            r.set_content("an image over plain http", "application/octet-stream");
        });
        https_.Get("/KestrixInstaller.dmg", [this](const httplib::Request&, httplib::Response& r) {
            std::lock_guard lock(mutex_);
            r.set_redirect(redirectTo_);
        });
        // Binding comes before the threads start, so both ports are known and fixed by the time
        // the constructor returns.
        httpPort = http_.bind_to_any_port("127.0.0.1");
        httpsPort = https_.bind_to_any_port("127.0.0.1");
        threads_[0] = std::thread([this] { http_.listen_after_bind(); });
        threads_[1] = std::thread([this] { https_.listen_after_bind(); });
        // Stopping a server that has not begun to listen would not stop it.
        test::waitFor([this] { return http_.is_running() && https_.is_running(); },
                      std::chrono::seconds(10));
    }
    ~RedirectingSites() {
        // Stopping makes both listen calls return. Without it the joins below would wait forever.
        http_.stop();
        https_.stop();
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    void redirectTo(const std::string& url) {
        // The test changes the target while the https server's thread may be reading it, so both
        // sides take the mutex.
        std::lock_guard lock(mutex_);
        redirectTo_ = url;
    }

    int httpPort = 0;
    int httpsPort = 0;
    std::atomic<int> plainRequests{0};

private:
    std::mutex mutex_;
    std::string redirectTo_;
    httplib::Server http_;
    httplib::SSLServer https_;
    std::thread threads_[2];
};

TEST_F(Update, InstallerComesOnlyOverHttpsAlsoAfterARedirect) {
    test::writeFile(service->downloads() / "KestrixInstaller.dmg", "the real image");
    // The https site uses the certificate that lies beside the service's CA file. The client
    // accepts it as it does the service, so a failing case is due to the plain address and not to
    // the certificate.
    RedirectingSites sites(service->caFile().parent_path());
    const std::string plainSite = "http://127.0.0.1:" + std::to_string(sites.httpPort) + "/";
    const std::string redirectingSite =
        "https://download.kestrix.localhost:" + std::to_string(sites.httpsPort) + "/";
    const Json failed{{"code", -1}, {"message", kErrInvalid}};
    struct Case {
        std::string site, redirectTo;
        Json posted;
        std::vector<std::string> installed;
    };
    // A redirect from https to https is followed and installs the image. A redirect down to http
    // fails, and so does a plain address from the start, where the redirect target plays no part.
    const Case cases[] = {
        {redirectingSite, service->htmlApi() + "KestrixInstaller.dmg", kOk, {"the real image"}},
        {redirectingSite, plainSite + "KestrixInstaller.dmg", failed, {}},
        {plainSite, "", failed, {}},
    };
    // The deployment settings are global, so the site is kept here and put back after the loop for
    // the tests that follow.
    const std::string site = Settings::deploy.html_api;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.site + " -> " + c.redirectTo);
        const auto probe = useFakeInstaller();
        Settings::deploy.html_api = c.site;
        sites.redirectTo(c.redirectTo);
        EXPECT_EQ(runFlow(EVENT_UPDATE_ID), c.posted);
        EXPECT_EQ(probe->contents, c.installed);
    }
    Settings::deploy.html_api = site;
    // Zero over all three cases shows that the plain site was not even asked, rather than asked
    // and its answer thrown away.
    EXPECT_EQ(sites.plainRequests, 0);
}

TEST_F(Update, FileThatCannotBeWrittenIsPostedAsAFailure) {
    const auto probe = useFakeInstaller();
    test::writeFile(service->downloads() / "KestrixInstaller.dmg", "image");
    // A folder where the installer should go: the file cannot be created.
    std::filesystem::create_directories(localInstaller() / "blocked");
    EXPECT_EQ(runFlow(EVENT_UPDATE_ID), (Json{{"code", -1}, {"message", kErrInvalid}}));
    EXPECT_TRUE(probe->files.empty());
    EXPECT_NE(client->log().find("Api.download failed."), std::string::npos);
}

TEST_F(Update, LinuxOffersNoInstallerAndPointsToThePackageManager) {
    if (platform::currentOs() != platform::OsKind::Linux) {
        GTEST_SKIP() << "Linux only";
    }
    // No fake is set here, so the flow meets the installer the program itself picks for Linux. The
    // empty request list shows that it gives up before downloading anything.
    const auto result = runFlow(EVENT_UPDATE_ID);
    ASSERT_TRUE(result);
    EXPECT_NE((*result)["code"], 200);
    EXPECT_NE((*result)["message"].get<std::string>().find("package manager"), std::string::npos);
    EXPECT_TRUE(service->requests().empty());
}

}  // namespace
}  // namespace kestrix
