// The Debian package of scripts/package as a user gets it: installed with
// apt-get, the installed client started on a private desktop with no
// KESTRIX_* variable and a working directory without resources, signed in to
// the local service and connected through the installed core; then purged,
// which must leave no file of the package behind.
//
// The installed deploy.json is the repository's (with the build's development
// geo key, scripts/dev-deploy), so the local service runs
// on its port with its keys and presents a certificate of the development
// authority that the package was built to trust: by default scripts/package
// takes that authority from dev-certs of the build folder, as scripts/demo
// does. Nothing is written into the installed folders.
//
// Installing needs root, which CI has; elsewhere the test skips. The package
// is purged when the test ends, also after a failure.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <iostream>
#include <sstream>

#include "tests/e2e/ClientWorld.h"
#include "tests/support/BuildPaths.h"

namespace kestrix::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

const fs::path kPackage = test::paths::debPackage;
const fs::path kCerts = fs::path(test::paths::binaryDir) / "dev-certs";
const fs::path kInstalledClient = "/usr/bin/kestrix-client";
const fs::path kInstalledCore = "/usr/lib/kestrix/kestrix";
const fs::path kData = "/usr/share/kestrix";
constexpr const char* kEmail = "package@kestrix.test";
constexpr const char* kPassword = "Package-pass-3";
constexpr int kCorePort = 10802;

std::string packageStatus() {
    const auto got = runProgram({"dpkg-query", "-W", "-f=${db:Status-Status}", "kestrix"});
    return got.status == 0 ? got.output : "not-installed";
}

RunResult purge() {
    return runProgram({"dpkg", "--purge", "kestrix"}, {}, 120s);
}

// The port of a URL such as https://api.kestrix.localhost:47443/v2.
int portOf(const std::string& url) {
    const auto colon = url.rfind(':');
    return std::stoi(url.substr(colon + 1));
}

class DebPackage : public ClientWorld {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "installing a package needs root";
        }
        if (!programExists("apt-get") || !programExists("dpkg-query")) {
            GTEST_SKIP() << "apt-get and dpkg are needed to install a package";
        }
        ASSERT_NO_FATAL_FAILURE(
            requirePrograms({"Xvfb", "trayer", "xdotool", "import", "convert", "dbus-daemon"}));
        ASSERT_TRUE(fs::exists(kPackage)) << kPackage << " is missing; scripts/package makes it";
        ASSERT_TRUE(fs::exists(kCerts / "server.pem"))
            << "no development authority in " << kCerts << "; scripts/package makes it";
        // The installed client is to run on what the package holds alone.
        for (const char* name : {"KESTRIX_RESOURCE_BASE", "KESTRIX_BASE_API", "KESTRIX_HTML_API",
                                 "KESTRIX_SERVICE_DOMAIN", "KESTRIX_COMMON_KEY", "KESTRIX_CORE_KEY",
                                 "KESTRIX_ACCESS_KEY"}) {
            ::unsetenv(name);
        }
        fs::create_directories(hidden());
        fs::create_directories(scratch());

        if (packageStatus() != "not-installed") {
            std::cout << "purging a kestrix package left by an earlier run\n";
            ASSERT_EQ(purge().status, 0);
        }
        const auto installed =
            runProgram({"apt-get", "install", "-y", "-q", "--no-install-recommends", "-o",
                        "DPkg::Lock::Timeout=120", kPackage.string()},
                       {{"DEBIAN_FRONTEND", "noninteractive"}}, 300s);
        ASSERT_EQ(installed.status, 0) << installed.output;
        ASSERT_EQ(packageStatus(), "installed");
        const auto listed = runProgram({"dpkg-query", "-L", "kestrix"});
        ASSERT_EQ(listed.status, 0) << listed.output;
        std::istringstream lines(listed.output);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line != "/." && !fs::is_directory(fs::symlink_status(line))) {
                packageFiles.push_back(line);
            }
        }
    }

    void TearDown() override {
        if (HasFailure()) {
            std::cout << "client output (tail):\n"
                      << tail(fileText(clientLog()), 4000) << "\n"
                      << "client log (tail):\n"
                      << tail(fileText(hidden() / "logs" / "Kestrix.log"), 3000) << "\n"
                      << "service output (tail):\n"
                      << tail(fileText(scratch() / "service.out"), 2000) << "\n";
        }
        // The client and the core end before their files go.
        client.reset();
        if (packageStatus() != "not-installed") {
            const auto purged = purge();
            EXPECT_EQ(purged.status, 0) << purged.output;
        }
    }

    static std::string fileText(const fs::path& file) {
        return fs::exists(file) ? readFile(file) : "";
    }
    fs::path clientLog() const { return scratch() / "client.out"; }

    // The local service where the installed deploy.json points, with its keys,
    // and the relay on the port of the repository's node list.
    void startService() {
        const Json deploy = Json::parse(readFile(kData / "deploy.json"));
        servicePort = portOf(deploy["base_api"]);
        const Json nodes = Json::parse(readFile(test::paths::devNodes));
        const int relayPort = nodes.at(0).at("port");
        for (const int port : {servicePort, relayPort}) {
            ASSERT_FALSE(accepts(port))
                << "port " << port << " is taken (is scripts/demo running?)";
        }
        fs::create_directories(scratch() / "downloads");
        const auto portFile = scratch() / "service.port";
        service = std::make_unique<ChildProcess>(
            std::vector<std::string>{
                test::paths::devserviceBin, "--port", std::to_string(servicePort), "--port-file",
                portFile.string(), "--relay-port", std::to_string(relayPort), "--cert",
                (kCerts / "server.pem").string(), "--key", (kCerts / "server.key").string(),
                "--deploy", kData.string(), "--nodes", test::paths::devNodes, "--downloads",
                (scratch() / "downloads").string()},
            std::map<std::string, std::string>{}, (scratch() / "service.out").string());
        ASSERT_TRUE(awaited("the local service", [&] { return fs::exists(portFile); }));
    }

    Json control(const std::string& path, const Json& body) {
        httplib::SSLClient http("127.0.0.1", servicePort);
        http.set_ca_cert_path((kCerts / "ca.pem").string());
        http.enable_server_certificate_verification(true);
        const auto result = http.Post(path, body.dump(), "application/json");
        if (!result || result->status != 200) {
            throw std::runtime_error("control " + path + " failed");
        }
        return Json::parse(result->body);
    }

    // A returning user: settings and a stored e-mail sign-in.
    void writeUserFiles(const Json& uid) const {
        writeFile(hidden() / "settings.json", "{\"language\": 1}\n");
        writeFile(hidden() / "session.json",
                  Json{{"uid", uid}, {"email", kEmail}, {"password", kPassword}}.dump());
    }

    const Desktop& onDesktop() const override { return *desktop; }
    bool clientHasEnded() const override { return client && !client->running(); }

    std::vector<std::string> packageFiles;
    int servicePort = 0;
    std::unique_ptr<ChildProcess> service;
    std::unique_ptr<Desktop> desktop;
    CoreReaper reaper{kInstalledCore};
    std::unique_ptr<ChildProcess> client;
};

TEST_F(DebPackage, InstalledClientRunsOnItsOwnResourcesAndPurgeLeavesNothing) {
    // a. The layout: the programs, the resources and the link through which
    // the client starts the core, the desktop entry and the icons.
    for (const fs::path& file :
         {kInstalledClient, kInstalledCore, kData / "deploy.json", kData / "linux/cacert.pem",
          kData / "linux/geoip.dat", kData / "linux/icon_d.png",
          fs::path("/usr/share/applications/kestrix.desktop"),
          fs::path("/usr/share/icons/hicolor/96x96/apps/kestrix.png"),
          fs::path("/usr/share/icons/hicolor/scalable/apps/kestrix.svg")}) {
        EXPECT_TRUE(fs::is_regular_file(file)) << file;
    }
    const fs::path coreLink = kData / "linux/kestrix";
    ASSERT_TRUE(fs::is_symlink(coreLink));
    EXPECT_TRUE(fs::read_symlink(coreLink).is_relative()) << fs::read_symlink(coreLink);
    EXPECT_EQ(fs::canonical(coreLink), kInstalledCore);
    const auto version = runProgram({kInstalledClient.string(), "--version"}, {{"DISPLAY", ""}});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output.rfind("Kestrix ", 0), 0u) << version.output;

    // b. The installed client signs in with the stored session and connects
    // through the installed core, on the installed deploy.json and CA bundle.
    ASSERT_NO_FATAL_FAILURE(startService());
    const Json user = control("/control/user",
                              {{"email", kEmail},
                               {"password", kPassword},
                               {"member_type", 2},
                               {"member_validity_time", std::time(nullptr) + 3 * 86400}})["data"];
    writeUserFiles(user["uid"]);
    desktop = startDesktop();
    auto env = desktop->environment();
    env.merge(userEnvironment());
    env.merge(std::map<std::string, std::string>{{"LANG", "C.UTF-8"},
                                                 {"LC_ALL", "C.UTF-8"},
                                                 {"http_proxy", ""},
                                                 {"https_proxy", ""},
                                                 {"all_proxy", ""}});
    client = std::make_unique<ChildProcess>(std::vector<std::string>{kInstalledClient.string()},
                                            env, clientLog().string());
    ASSERT_TRUE(awaited(
        "the installed core to run and accept on 127.0.0.1:10802",
        [] { return processesRunning(kInstalledCore).size() == 1 && accepts(kCorePort); }, 40s));
    EXPECT_TRUE(awaited("the tray icon to show the open (teal) icon",
                        [&] { return desktop->trayIcon(scratch()) == IconLook::Open; }))
        << "the tray shows: " << toString(desktop->trayIcon(scratch()));

    // c. The client ends on SIGTERM as on Exit, and its core with it.
    ::kill(client->pid(), SIGTERM);
    EXPECT_EQ(client->wait(20s), 0);
    EXPECT_TRUE(
        awaited("the core to end", [] { return processesRunning(kInstalledCore).empty(); }));

    // d. Purged: no file of the package is left, nor its folders, nor dpkg's
    // record of it.
    const auto purged = purge();
    ASSERT_EQ(purged.status, 0) << purged.output;
    EXPECT_EQ(packageStatus(), "not-installed");
    ASSERT_FALSE(packageFiles.empty());
    for (const std::string& file : packageFiles) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file << " is left";
    }
    for (const fs::path& left :
         {kData, kInstalledCore.parent_path(), fs::path("/usr/share/doc/kestrix"),
          fs::path("/var/lib/dpkg/info/kestrix.list")}) {
        EXPECT_FALSE(fs::exists(left)) << left << " is left";
    }
}

}  // namespace
}  // namespace kestrix::test
