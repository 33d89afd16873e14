// Fresh geo data from the local service's download site, signed by
// scripts/geo-sign: the client's check downloads and accepts a pair signed
// with the deployment's geo key, refuses any other, and the core started on
// the configuration that the client writes routes by the pair accepted.
//
// The shipped test data blocks ads.test, the fresh data new-ads.test: the
// core's HTTP proxy answers 403 for a blocked destination, so which of the
// two it refuses tells which pair it runs on.

#include <gtest/gtest.h>

#include "src/api/GeoUpdate.h"
#include "src/config/Config.h"
#include "src/config/GeoData.h"
#include "src/crypt/Aescrypt.h"
#include "src/settings/Settings.h"
#include "tests/integration/test_core_support.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ServiceClient.h"

namespace kestrix {
namespace {
namespace fs = std::filesystem;
using Outcome = GeoUpdate::Outcome;

const std::string kShippedSite = "kestrix-geosite 1\ncategory-ads full:ads.test\n";
const std::string kFreshSite = "kestrix-geosite 1\ncategory-ads full:new-ads.test\n";
const std::string kGeoIp = "kestrix-geoip 1\nprivate 127.0.0.1/32\nprivate ::1/128\n";

class GeoUpdateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        service = std::make_unique<test::DevService>(std::nullopt, test::DevService::Relay::On);
    }
    static void TearDownTestSuite() { service.reset(); }

    void SetUp() override {
        for (const auto& entry : fs::directory_iterator(service->downloads())) {
            fs::remove_all(entry.path());
        }
        client = std::make_unique<test::ServiceClient>(*service);
        Settings::deploy.geo_key = service->geoKey();
        test::writeFile(Settings::VPN_RES_PATH / "geoip.dat", kGeoIp);
        test::writeFile(Settings::VPN_RES_PATH / "geosite.dat", kShippedSite);
        Config::reset();
        createCoreCipher(test::kTestCoreKey);
    }
    void TearDown() override {
        Config::reset();
        client.reset();
    }

    // What the download site offers: the pair with `geosite`, signed by
    // `key` as version `version`.
    void publish(std::uint64_t version, const std::string& geosite, const fs::path& key) {
        test::TempDir pair;
        test::writeFile(pair.path() / "geoip.dat", kGeoIp);
        test::writeFile(pair.path() / "geosite.dat", geosite);
        const auto signed_ =
            test::runProgram({std::string(test::paths::sourceDir) + "/scripts/geo-sign", "--key",
                              key.string(), "--out", service->downloads().string(), "--version",
                              std::to_string(version), pair.path().string()});
        ASSERT_EQ(signed_.status, 0) << signed_.output;
    }

    fs::path served(const std::string& name) const { return service->downloads() / name; }

    // The configuration the client writes for its next core start.
    fs::path writeCoreConfig() {
        Config::current_node = std::make_shared<const NodeRecord>(
            NodeRecord{{"id", 1}, {"host", "127.0.0.1"}, {"port", service->relayPort()}});
        Config::updateConfig();
        Config::refreshGeoData();
        return Settings::VPN_CONFIG_PATH;
    }

    // What the core started on `config` does: which of the two ad names it
    // refuses, and whether it carries a name through the relay (whose
    // certificate it checks against the CA bundle beside the geo data).
    struct Routing {
        std::string blocked;
        bool relayCarries = false;
    };
    Routing routingOf(const fs::path& config) {
        test::CoreProcess core(config, *service);
        const std::string proxy = "http://127.0.0.1:" + std::to_string(Config::proxy_port);
        Routing routing;
        for (const char* host : {"ads.test", "new-ads.test"}) {
            const auto fetched = test::runProgram({"curl", "-s", "-o", "/dev/null", "-w",
                                                   "%{http_code}", "--max-time", "10", "--proxy",
                                                   proxy, std::string("http://") + host + "/page"});
            if (fetched.output == "403") {
                routing.blocked += (routing.blocked.empty() ? "" : " ") + std::string(host);
            }
        }
        // The relay takes its origin name for 127.0.0.1, where the service is.
        const auto carried =
            test::runProgram({"curl", "-s", "-k", "-o", "/dev/null", "-w", "%{http_code}",
                              "--max-time", "10", "--proxy", proxy,
                              "https://" + std::string(test::DevService::kRelayOrigin) + ":" +
                                  std::to_string(service->port()) + "/control/requests"});
        routing.relayCarries = carried.output == "200";
        return routing;
    }

    std::vector<std::string> geoFolderEntries() const {
        std::vector<std::string> names;
        std::error_code error;
        for (fs::directory_iterator it(GeoUpdate::folder(), error), end; !error && it != end;
             it.increment(error)) {
            names.push_back(it->path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    static inline std::unique_ptr<test::DevService> service;
    std::unique_ptr<test::ServiceClient> client;
};

TEST_F(GeoUpdateTest, SignedNewerPairIsDownloadedAcceptedAndTheCoreStartsOnIt) {
    service->registerOnNode(Settings::uuid);
    const auto shipped = routingOf(writeCoreConfig());
    EXPECT_EQ(shipped.blocked, "ads.test");
    EXPECT_TRUE(shipped.relayCarries);
    EXPECT_EQ(GeoUpdate::checkOnce(), Outcome::NotOffered);

    publish(2027010401, kFreshSite, service->geoSigningKey());
    service->reset();
    EXPECT_EQ(GeoUpdate::checkOnce(), Outcome::Installed);
    EXPECT_EQ(geoFolderEntries(), std::vector<std::string>{"2027010401"});
    EXPECT_NE(client->log().find("geo data update accepted: version 2027010401"),
              std::string::npos);
    std::vector<std::string> paths;
    for (const auto& request : service->requests()) {
        paths.push_back(request["path"]);
    }
    EXPECT_EQ(paths,
              (std::vector<std::string>{"/geo-manifest.json", "/geo-manifest.sig",
                                        "/geoip-2027010401.dat", "/geosite-2027010401.dat"}));

    // The same offer again costs the manifest and its signature only.
    service->reset();
    EXPECT_EQ(GeoUpdate::checkOnce(), Outcome::NotNewer);
    EXPECT_EQ(service->requests().size(), 2u);

    const fs::path config = writeCoreConfig();
    const auto record = nlohmann::json::parse(test::readFile(config));
    EXPECT_EQ(record["router"]["geosite"],
              (GeoUpdate::folder() / "2027010401" / "geosite.dat").string());
    EXPECT_NE(client->log().find("geo data in use: downloaded version 2027010401"),
              std::string::npos);
    service->registerOnNode(Settings::uuid);  // reset() forgot the device
    const auto fresh = routingOf(config);
    EXPECT_EQ(fresh.blocked, "new-ads.test");
    EXPECT_TRUE(fresh.relayCarries);

    // An older offer, though signed, changes nothing.
    publish(2026120101, kShippedSite, service->geoSigningKey());
    EXPECT_EQ(GeoUpdate::checkOnce(), Outcome::NotNewer);
    EXPECT_EQ(geoFolderEntries(), std::vector<std::string>{"2027010401"});
}

TEST_F(GeoUpdateTest, DamagedUnsignedOrForeignPairIsRefusedAndTheShippedPairStays) {
    test::TempDir other;
    const fs::path foreignKey = other.path() / "geo.key";
    ASSERT_EQ(test::runProgram(
                  {"openssl", "genpkey", "-algorithm", "ed25519", "-out", foreignKey.string()})
                  .status,
              0);
    const std::string geosite = "geosite-2027010402.dat";
    struct Case {
        const char* name;
        bool foreign;
        std::function<void()> spoil;
        const char* logged;
    };
    const Case cases[] = {
        {"signed by another key", true, [] {},
         "refused: the manifest's signature is not one of the deployment's geo key"},
        {"unsigned", false, [&] { fs::remove(served("geo-manifest.sig")); },
         "refused: the manifest is unsigned"},
        {"a file damaged on the site", false,
         [&] {
             std::string bytes = test::readFile(served(geosite));
             bytes[bytes.size() - 3] ^= 1;
             test::writeFile(served(geosite), bytes);
         },
         "refused: geosite.dat does not match the manifest's SHA-256"},
        {"a file cut short", false, [&] { fs::resize_file(served(geosite), 20); },
         "refused: geosite.dat is 20 bytes, the manifest says"},
        {"a file longer than signed", false,
         [&] { test::writeFile(served(geosite), test::readFile(served(geosite)) + "x\n"); },
         "is larger than the manifest says"},
        {"a file missing", false, [&] { fs::remove(served(geosite)); }, "is not offered"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publish(2027010402, kFreshSite, c.foreign ? foreignKey : service->geoSigningKey());
        c.spoil();
        const auto logBefore = client->log().size();
        EXPECT_EQ(GeoUpdate::checkOnce(), Outcome::Refused);
        const std::string logged = client->log().substr(logBefore);
        EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        EXPECT_NE(logged.find("; the files in use stay"), std::string::npos) << logged;
        // Nothing of the download is left, half-written or whole.
        EXPECT_EQ(geoFolderEntries(), std::vector<std::string>{});
    }
    EXPECT_EQ(routingOf(writeCoreConfig()).blocked, "ads.test");
    EXPECT_NE(client->log().find("geo data in use: shipped in " + Settings::VPN_RES_PATH.string()),
              std::string::npos);
}

}  // namespace
}  // namespace kestrix
