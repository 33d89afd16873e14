#pragma once

// What the end-to-end tests of the Linux client share: a temporary world
// (HOME, git's global file and GNOME's settings with the keyfile backend,
// a PATH that offers git and nothing else, the resource base with the real
// core) and the ways to look at it and at
// the client's tray menu. The fixtures own the service, the desktop and the
// client themselves, in the order they are to be torn down, and lend them
// through onDesktop() and clientHasEnded().

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/Desktop.h"
#include "tests/integration/test_core_support.h"
#include "tests/support/ProgramFolder.h"

namespace kestrix::test {

// Nodes named (name, country), with ids from 1; they answer ping on
// loopback and all lead to the service's relay.
nlohmann::json nodeList(int relayPort,
                        const std::vector<std::pair<std::string, std::string>>& places);

struct Fetched {
    CURLcode code = CURLE_FAILED_INIT;
    long status = 0;
    std::string body;
};

// GET `url` through the core, as SOCKS5 (socks5h://) or HTTP proxy (http://),
// given up after `limit`.
Fetched fetchThrough(const std::string& proxy, const std::string& url,
                     std::chrono::milliseconds limit = std::chrono::seconds(15));

// The address of the last node that `service` registered a device on; ""
// before any.
std::string lastRegisteredIp(DevService& service);

// Kills whatever still runs our copy of the core when it goes: a client that
// had to be killed leaves its core behind.
class CoreReaper {
public:
    explicit CoreReaper(std::filesystem::path core) : core_(std::move(core)) {}
    ~CoreReaper();
    CoreReaper(const CoreReaper&) = delete;
    CoreReaper& operator=(const CoreReaper&) = delete;

private:
    std::filesystem::path core_;
};

class ClientWorld : public ::testing::Test {
protected:
    static const std::filesystem::path kClient;  // the built client
    static constexpr const char* kApplication = "kestrix-client";
    static constexpr const char* kUserGitProxy = "http://proxy.user.test:3128";
    static constexpr int kCorePort = 10802;

    std::filesystem::path home() const { return root.path() / "home"; }
    std::filesystem::path resources() const { return root.path() / "resources"; }
    std::filesystem::path scratch() const { return root.path() / "scratch"; }
    std::filesystem::path core() const { return resources() / "linux" / "kestrix"; }
    std::filesystem::path hidden() const { return home() / ".Kestrix"; }

    // Fails the test for the first of `programs` that is not installed.
    static void requirePrograms(const std::vector<std::string>& programs);
    // The resource base: deploy.json, and linux/ with the artwork, the
    // service's CA, test geo data and the real core.
    void layOutResources(const DevService& service) const;
    // KDE's configuration tools stood in for by `tool` (tests/support/
    // fake_kconfig.cpp), first in PATH, so that the client finds a KDE
    // desktop too: from then on the user's own proxy settings include a
    // manual KDE proxy. Call before setUserProxies.
    void playKde(const std::filesystem::path& tool);
    std::filesystem::path kdeTools() const { return root.path() / "kde-tools"; }
    // What the tools were asked, one call a line: the caller's process id,
    // the tool and its arguments, tab-separated.
    std::filesystem::path kdeLog() const { return root.path() / "kconfig.log"; }
    // A key of KDE's proxy settings; empty when absent.
    std::string kdeKey(const std::string& key) const;
    // The KDE writes that process `pid` made.
    int kdeWritesBy(int pid) const;

    // The user's own proxy settings, which the client must give back.
    void setUserProxies() const;
    // The files of a user who signed in before: settings and a stored
    // e-mail sign-in (plain JSON, which the client reads as well as its
    // cipher form).
    void writeReturningUser(const nlohmann::json& uid, const std::string& email,
                            const std::string& password) const;

    std::map<std::string, std::string> userEnvironment() const;
    // The client's environment on `desktop`, against the deployment in the
    // resource base.
    std::map<std::string, std::string> clientEnvironment(const Desktop& desktop) const;
    RunResult gsettings(std::vector<std::string> args) const;
    std::string gsetting(const std::string& schema, const std::string& key) const;
    RunResult git(std::vector<std::string> args) const;
    // A global git key, or "<unset>".
    std::string gitKey(const std::string& key) const;
    // Git's, GNOME's and (with playKde) KDE's proxy settings are the user's
    // own (setUserProxies).
    void expectUserProxies(const std::string& when) const;
    bool userProxiesBack() const;
    static std::string tail(const std::string& text, std::size_t size);

    // The fixture's desktop, and whether its client has ended.
    virtual const Desktop& onDesktop() const = 0;
    virtual bool clientHasEnded() const = 0;

    // Polls `condition` until it holds; on time-out the test fails with what
    // was awaited.
    template <typename Condition>
    ::testing::AssertionResult awaited(const std::string& what, Condition condition,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (waitFor(condition, limit)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << "waited " << std::chrono::duration_cast<std::chrono::seconds>(limit).count()
               << " s for " << what << (clientHasEnded() ? " (the client has ended)" : "");
    }

    std::vector<Accessible> tree() const { return onDesktop().accessibles(kApplication); }
    // Clicks the tray icon until the menu shows a status line starting with
    // `statusLine`; `shown` gets the menu's items then.
    ::testing::AssertionResult openMenu(const std::string& statusLine,
                                        std::vector<Accessible>* shown = nullptr);
    // Clicks the shown menu item `name` and waits until `next` is shown.
    ::testing::AssertionResult choose(const std::string& name, const std::string& next = "");
    // The first of `nodes` that the open node submenu offers unchecked.
    std::optional<nlohmann::json> otherNode(const nlohmann::json& nodes) const;
    std::optional<int> onlyCore() const;
    // The open icon, and one core of ours accepting on kCorePort.
    ::testing::AssertionResult connected(
        std::chrono::milliseconds limit = std::chrono::seconds(30));

    TempDir root;
    // The user's programs: git, and no KDE tools, whatever this machine has.
    ProgramFolder programs{{"git"}};
    bool kde_ = false;
};

}  // namespace kestrix::test
