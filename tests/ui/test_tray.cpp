// The tray icon in this process, on an Xvfb display of its own, against the
// local service. The proxy core is the fake core, git and the desktop's proxy
// settings go to a recording runner, notifications and dialogs to the test.

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/menu.h>

#include <algorithm>
#include <thread>

#include "src/api/ApiThread.h"
#include "src/app/Dialogs.h"
#include "src/app/RootWindow.h"
#include "src/app/TaskBarIcon.h"
#include "src/app/Toast.h"
#include "src/config/Config.h"
#include "src/crypt/Aescrypt.h"
#include "src/fileTools/FileTool.h"
#include "src/git/Git.h"
#include "src/server/Server.h"
#include "src/settings/Settings.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/DevService.h"
#include "tests/support/RecordingGnome.h"
#include "tests/support/RecordingRunner.h"
#include "tests/support/ServiceClient.h"
#include "tests/ui/WxTest.h"

namespace kestrix {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Lines = std::vector<std::string>;
using test::pumpFor;
using test::pumpUntil;

constexpr long kStyle = wxMINIMIZE_BOX | wxSYSTEM_MENU | wxCAPTION | wxCLOSE_BOX | wxCLIP_CHILDREN;
constexpr long long kDay = 86400;

// Keeps the fraction of a second, which daysAhead() cuts off after adding the days.
double epochSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Whole seconds since the epoch, `days` from now, as the service keeps them.
long long daysAhead(double days) {
    // For 3 days this adds 259200 seconds; a negative argument gives a time already past, as -1
    // does for an expired membership.
    return static_cast<long long>(epochSeconds() + days * 86400);
}

// Every address answers, the earlier in the list the faster: the first five
// nodes are recommended, in list order.
class ListOrderPinger final : public Pinger {
public:
    std::vector<PingReply> ping(const std::vector<PingTarget>& targets, std::chrono::milliseconds,
                                int) override {
        std::vector<PingReply> replies;
        for (const auto& target : targets) {
            // The size is read before the reply is added, so the first address takes 1 ms, the
            // second 2 ms and so on, and no two are equal.
            replies.push_back({target.address, std::chrono::milliseconds(replies.size() + 1)});
        }
        return replies;
    }
};

// The current node's id; 0 without one.
int currentId() {
    // A current node without an "id" also counts as 0.
    return Config::current_node ? Config::current_node->value("id", 0) : 0;
}

// A menu as lines: "ID LABEL" for an item, "LABEL >" for a submenu, "---"
// for a separator; " [off]" when disabled, " (*)" or " ( )" for a radio item
// with or without its mark.
Lines describe(const wxMenu* menu) {
    // Describes one level: a submenu gives a single line and its items need a call of their own,
    // usually through submenu().
    Lines lines;
    for (const wxMenuItem* item : menu->GetMenuItems()) {
        if (item->IsSeparator()) {
            lines.push_back("---");
            continue;
        }
        // GetItemLabelText() leaves out mnemonic marks and accelerators, so the lines hold what
        // the user sees.
        const std::string label = item->GetItemLabelText().utf8_string();
        std::string line =
            item->IsSubMenu() ? label + " >" : std::to_string(item->GetId()) + " " + label;
        if (!item->IsEnabled()) {
            line += " [off]";
        }
        if (item->GetKind() == wxITEM_RADIO) {
            line += item->IsChecked() ? " (*)" : " ( )";
        }
        lines.push_back(line);
    }
    return lines;
}

// The result belongs to `menu` and dies with it, so the main menu must be kept as long as the
// submenu is used. A missing label fails the test and gives null; the first match wins.
wxMenu* submenu(const wxMenu* menu, const std::string& label) {
    for (const wxMenuItem* item : menu->GetMenuItems()) {
        if (item->IsSubMenu() && item->GetItemLabelText().utf8_string() == label) {
            return item->GetSubMenu();
        }
    }
    ADD_FAILURE() << "no submenu " << label;
    return nullptr;
}

std::string clipboardText() {
    wxClipboardLocker locker;
    wxTextDataObject data;
    return !!locker && wxTheClipboard->GetData(data) ? data.GetText().utf8_string() : "<none>";
}

class Tray : public test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        fs::copy(fs::path(test::paths::sourceDir) / "linux", Settings::VPN_RES_PATH,
                 fs::copy_options::skip_existing | fs::copy_options::recursive);
        Settings::VPN_TROJAN_CMD = {test::paths::fakeCore, "-config",
                                    Settings::VPN_CONFIG_PATH.string()};
        // git answers no version (the runner's default): no git proxy.
        createCoreCipher(test::kTestCoreKey);
        Config::reset();
        Config::setPinger(std::make_shared<ListOrderPinger>());
        Toast::setShower([this](const std::string& message) {
            toasts.push_back(message);
            return toastsShown;
        });
        dialogs::setAnswerer([this](const std::string& text, const std::string& caption, long) {
            dialogs_.push_back(text + "|" + caption);
            return dialogAnswer;
        });
        rootWindow = new RootWindow(nullptr, "Kestrix", wxSize(300, 500), kStyle);
        rootWindow->Hide();
        signIn({{"email", "user@example.com"}, {"member_type", 1}});
    }
    void TearDown() override {
        tray.reset();
        Server::stop();
        rootWindow->Destroy();
        rootWindow = nullptr;
        pumpFor(50ms);
        ApiThread::setClock(nullptr);
        Toast::setShower(nullptr);
        dialogs::setAnswerer(nullptr);
        Config::reset();
        ServiceTest::TearDown();
    }

    // A user known to the service, signed in here with a stored session.
    void signIn(Json fields) {
        // Fields given by the caller replace these defaults. Three days of validity are enough for
        // a connection and short of the 30 days at which the membership timer is capped.
        Json record = {{"password", "pw"}, {"member_validity_time", daysAhead(3)}};
        record.update(fields);
        user = service->addUser(record);
        // The sign-in leaves its traces in three places: the current uid, the record in
        // Settings::data and the session file, which holds the uid alone.
        Settings::setUid(user["uid"]);
        Settings::data = user;
        FileTool::save_session({{"uid", user["uid"]}}, Settings::VPN_SESSION_PATH.string());
    }
    TaskBarIcon* open() {
        tray = std::make_unique<TaskBarIcon>();
        return tray.get();
    }
    // The dev service's node list in the catalogue: node 1 (Tokyo 1) is current.
    void catalogue(bool premium) {
        // A failed assertion returns from this helper but not from the test that called it.
        Config::setup_nodes(Json::parse(test::readFile(test::paths::devNodes)), premium);
        ASSERT_EQ(currentId(), 1);
    }
    // Each call builds a new menu from the present state, and the caller owns it. An older menu
    // does not follow later changes.
    std::unique_ptr<wxMenu> menu() { return std::unique_ptr<wxMenu>(tray->CreatePopupMenu()); }
    Lines mainMenu() { return describe(menu().get()); }
    // Chooses item `id` of the submenu reached through `path` of a fresh menu.
    void choose(const Lines& path, int id) {
        // `main` owns the whole tree, so it has to live until the event has been handled. An empty
        // path means the main menu itself; {"Settings", "Account"} with 20102 is Logout.
        auto main = menu();
        wxMenu* holder = main.get();
        for (const auto& label : path) {
            holder = submenu(holder, label);
            ASSERT_NE(holder, nullptr);
        }
        // The handlers run before this returns, so changes they make directly can be checked
        // without running the loop.
        holder->SendEvent(id);
    }
    // Hands the tray a result as a worker would, but without the event queue: the handler has
    // finished when this returns.
    void deliver(wxEventType type, const Json& result) {
        ApiEvent event(type, result);
        tray->ProcessEvent(event);
    }
    int count(const std::string& path) {
        // Both iterators must come from the same list, so it is kept in a variable rather than
        // fetched twice.
        const auto all = paths();
        return static_cast<int>(std::count(all.begin(), all.end(), path));
    }
    Lines nodePaths() {
        Lines found;
        for (const auto& path : paths()) {
            if (path.rfind("/v2/node/", 0) == 0) {
                found.push_back(path);
            }
        }
        return found;
    }
    // Signs in, gets the node list, registers node 1 and starts the core.
    void connect() {
        open()->setup();
        // The status is awaited before the core, so a connection that fails shows here as a status
        // that does not become open.
        ASSERT_TRUE(pumpUntil([&] { return tray->status == TaskBarIcon::STATUS_OPEN; }));
        ASSERT_TRUE(pumpUntil([] { return Server::isRun(); }));
    }
    std::string lastRegisteredIp() {
        // Later registrations overwrite earlier ones; without any the result is empty.
        std::string ip;
        for (const auto& request : service->requests()) {
            if (request["path"] == "/v2/node/register") {
                ip = Json::parse(request["body"].get<std::string>())["ip"];
            }
        }
        return ip;
    }

    std::shared_ptr<test::RecordingRunner> runner = std::make_shared<test::RecordingRunner>();
    test::RunnerScope runnerScope{runner};
    // No GNOME: the desktop proxy is KDE's or none, through the runner.
    test::GnomeScope noGnome{test::RecordingGnome::absent()};
    std::unique_ptr<TaskBarIcon> tray;
    Json user;
    Lines toasts;
    bool toastsShown = true;  // what the test's desktop does with them
    Lines dialogs_;
    int dialogAnswer = wxID_CANCEL;
};

// ---------------------------------------------------------------------------
// Menus
// ---------------------------------------------------------------------------

TEST_F(Tray, MainMenuFollowsTheStateTable) {
    open();
    // No setup() has run, so this is the icon of a closed connection.
    EXPECT_EQ(tray->shownIcon(), Settings::VPN_ICON_PATH);
    EXPECT_EQ(mainMenu(), (Lines{"1 Status:Close [off]", "2 Open", "---", "8 Refresh Nodes",
                                 "Node >", "7 Proxy [off]", "Settings >",
                                 "6 Check For Update(v1.3.0)", "---", "5 Exit"}));
    struct Case {
        int status;
        std::string statusLine, toggle, proxyRow;
    };
    const Case cases[] = {
        {TaskBarIcon::STATUS_CLOSE, "1 Status:Close [off]", "2 Open", "7 Proxy [off]"},
        {TaskBarIcon::STATUS_CLOSING, "1 Status:Closing [off]", "2 Closing [off]", "7 Proxy [off]"},
        {TaskBarIcon::STATUS_OPEN, "1 Status:Open [off]", "2 Close", "Proxy >"},
        {TaskBarIcon::STATUS_OPENING, "1 Status:Opening [off]", "2 Opening [off]", "7 Proxy [off]"},
    };
    for (const auto& c : cases) {
        // Setting the status by hand starts no core: the menu is built from the status alone.
        tray->status = c.status;
        const Lines lines = mainMenu();
        EXPECT_EQ(lines[0], c.statusLine);
        EXPECT_EQ(lines[1], c.toggle);
        // Row 5 is the proxy line: status, toggle, separator, refresh and nodes take rows 0 to 4.
        // It is a disabled item until the connection is open and a submenu after that.
        EXPECT_EQ(lines[5], c.proxyRow);
    }
    tray->status = TaskBarIcon::STATUS_OPEN;
    // The temporary menu lives until the end of the full expression, so the submenu is still valid
    // while it is described.
    EXPECT_EQ(describe(submenu(menu().get(), "Proxy")),
              (Lines{"701 Type:SOCKS5", "---", "702 Server:127.0.0.1", "---", "703 Port:10802"}));
}

TEST_F(Tray, UpdateItemFollowsTheUpdateTable) {
    open();
    const std::pair<int, std::string> cases[] = {
        {TaskBarIcon::UPDATE_STATUS_0, "6 Check For Update(v1.3.0)"},
        {TaskBarIcon::UPDATE_STATUS_1, "6 Checking for updates... [off]"},
        {TaskBarIcon::UPDATE_STATUS_2, "6 updating... [off]"},
        {TaskBarIcon::UPDATE_STATUS_3, "6 updating success [off]"},
    };
    for (const auto& [state, line] : cases) {
        tray->update_status = state;
        // Row 7 is the update line, after the proxy and the settings rows.
        EXPECT_EQ(mainMenu()[7], line);
    }
}

TEST_F(Tray, AccountLabelShowsEmailWithMembershipOrUidAsGuest) {
    open();
    struct Case {
        std::string email;
        int memberType;
        std::string label;
    };
    // A guest is a record without an email: the uid stands in the label then, and the membership
    // no longer matters, as types 1 and 3 give the same text.
    const Case cases[] = {
        {"a@example.com", 1, "a@example.com(Premium)"},
        {"a@example.com", 2, "a@example.com(Free Trail)"},
        {"a@example.com", 3, "a@example.com(Expired)"},
        {"", 1, "4711(Guest)"},
        {"", 3, "4711(Guest)"},
    };
    for (const auto& c : cases) {
        Settings::data = {{"uid", 4711}, {"email", c.email}, {"member_type", c.memberType}};
        // Held in a variable because `settings` points into it and is used in two statements.
        auto main = menu();
        wxMenu* settings = submenu(main.get(), "Settings");
        EXPECT_EQ(describe(settings), (Lines{"Language >", "---", "Account >", "---"}));
        EXPECT_EQ(describe(submenu(settings, "Account")),
                  (Lines{"20101 " + c.label, "---", "20102 Logout"}));
    }
}

TEST_F(Tray, CurrentLanguageCarriesTheMarkAndChoosingTheOtherSwitchesAndSaves) {
    open();
    const Lines path{"Settings", "Language"};
    auto main = menu();
    EXPECT_EQ(describe(submenu(submenu(main.get(), "Settings"), "Language")),
              (Lines{"601 English (*)", "---", "602 中文"}));

    // No settings file exists at the start, so its absence after the next choice shows that
    // nothing was saved.
    ASSERT_FALSE(fs::exists(Settings::VPN_SETTING_PATH));
    choose(path, 601);  // already current: nothing, not even a save
    EXPECT_FALSE(fs::exists(Settings::VPN_SETTING_PATH));
    choose(path, 602);
    EXPECT_EQ(FileTool::loadJson(Settings::VPN_SETTING_PATH.string())["language"], 2);
    const Lines lines = mainMenu();
    EXPECT_EQ(lines[0], "1 当前状态:关闭 [off]");
    // The menu built before the change keeps its English labels, so a new one is needed to find
    // the translated submenus.
    main = menu();
    EXPECT_EQ(describe(submenu(submenu(main.get(), "设置"), "语言"))[0], "601 English");
    EXPECT_EQ(describe(submenu(submenu(main.get(), "设置"), "语言"))[2], "602 中文 (*)");
}

TEST_F(Tray, PremiumNodeMenuGroupsByCountryAndMarksTheCurrentNodeInEveryGroup) {
    catalogue(true);
    open();
    auto main = menu();
    wxMenu* nodes = submenu(main.get(), "Node");
    // The first row names the current node's country and cannot be clicked. The recommended group
    // comes next, then the countries, with separators between them.
    EXPECT_EQ(describe(nodes),
              (Lines{"1 Line: Japan [off]", "---", "Recommended location >", "---", "Germany >",
                     "---", "Japan >", "---", "Singapore >", "---", "United States >"}));
    // The pinger makes the first five of the list the fastest. Node 1 is thus both here and under
    // Japan, and carries the mark in both places.
    EXPECT_EQ(describe(submenu(nodes, "Recommended location")),
              (Lines{"1 Tokyo 1 (*)", "---", "2 Osaka 1", "---", "3 Singapore 1", "---",
                     "4 Singapore 2", "---", "5 Los Angeles 1"}));
    EXPECT_EQ(describe(submenu(nodes, "Japan")), (Lines{"1 Tokyo 1 (*)", "---", "2 Osaka 1"}));
    EXPECT_EQ(describe(submenu(nodes, "Germany")), (Lines{"7 Frankfurt 1", "---", "8 Berlin 1"}));
}

TEST_F(Tray, FreeNodeMenuIsTheFlatRecommendedListAndEmptyWithoutCatalogue) {
    open();
    Settings::data["member_type"] = 2;
    // Member types 2 and 1 build different node menus, so each is checked without a catalogue.
    EXPECT_TRUE(describe(submenu(menu().get(), "Node")).empty());
    Settings::data["member_type"] = 1;
    EXPECT_TRUE(describe(submenu(menu().get(), "Node")).empty());

    Settings::data["member_type"] = 2;
    // The catalogue is set up without premium here, to match member type 2.
    catalogue(false);
    EXPECT_EQ(describe(submenu(menu().get(), "Node")),
              (Lines{"1 Tokyo 1 (*)", "---", "2 Osaka 1", "---", "3 Singapore 1", "---",
                     "4 Singapore 2", "---", "5 Los Angeles 1"}));
}

// ---------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------

TEST_F(Tray, SignInConnectsThroughTheCurrentNodeAndShowsTheOpenIconAfterThePause) {
    connect();
    EXPECT_EQ(lastRegisteredIp(), "127.0.0.2");
    EXPECT_EQ(paths(), (Lines{"/v2/node/all", "/v2/node/register"}));
    EXPECT_EQ(tray->shownIcon(), Settings::VPN_ICON_G_PATH);
    EXPECT_TRUE(toasts.empty());

    // A success takes half a second before the icon changes; a failure closes
    // and tells the user, leaving the icon alone.
    tray->status = TaskBarIcon::STATUS_OPENING;
    // deliver() returns after the handler has finished, so the pause inside it falls between the
    // two clock readings.
    const auto start = std::chrono::steady_clock::now();
    deliver(EVENT_REQUEST_REGISTER_NODE_ID, {{"code", 200}, {"message", "ok"}});
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(tray->status, TaskBarIcon::STATUS_OPEN);
    deliver(EVENT_REQUEST_REGISTER_NODE_ID, {{"code", 503}, {"message", "node is full"}});
    EXPECT_EQ(tray->status, TaskBarIcon::STATUS_CLOSE);
    EXPECT_EQ(tray->shownIcon(), Settings::VPN_ICON_G_PATH);
    EXPECT_EQ(toasts, (Lines{"node is full"}));
}

// The toolkit's icon keeps a notification that the desktop did not show in
// its tooltip, through changes of the icon, until one that it shows follows.
TEST_F(Tray, ANoticeTheDesktopDidNotShowStaysInTheTooltipUntilAShownOneFollows) {
    // No session bus, so no tray item: the toolkit's icon is the tray.
    test::EnvGuard env;
    env.set("DBUS_SESSION_BUS_ADDRESS",
            "unix:path=" + (Settings::VPN_RES_PATH / "no-bus").string());
    connect();
    ASSERT_TRUE(pumpUntil([&] { return tray->shownToolTip() == "Kestrix"; }));

    toastsShown = false;
    deliver(EVENT_CHECK_UPDATE_ID, {{"code", 503}, {"message", "try later"}});
    EXPECT_EQ(tray->shownToolTip(), "Kestrix\ntry later");
    choose({}, TaskBarIcon::MENU_TOGGLE_INDEX);
    EXPECT_EQ(tray->shownIcon(), Settings::VPN_ICON_PATH);
    EXPECT_EQ(tray->shownToolTip(), "Kestrix\ntry later");

    toastsShown = true;
    deliver(EVENT_CHECK_UPDATE_ID, {{"code", 201}, {"message", "Already the latest version"}});
    EXPECT_EQ(tray->shownToolTip(), "Kestrix");
    EXPECT_EQ(toasts, (Lines{"try later", "Already the latest version"}));
}

TEST_F(Tray, ACoreThatCannotStartIsAFailedConnection) {
    // The list and the registration still succeed; the connection fails at the last step, when no
    // program exists at this path.
    Settings::VPN_TROJAN_CMD = {(Settings::VPN_RES_PATH / "no such core").string(), "-config",
                                Settings::VPN_CONFIG_PATH.string()};
    open()->setup();
    ASSERT_TRUE(pumpUntil([&] { return !toasts.empty(); }));
    EXPECT_EQ(tray->status, TaskBarIcon::STATUS_CLOSE);
    EXPECT_EQ(tray->shownIcon(), Settings::VPN_ICON_PATH);
    EXPECT_FALSE(Server::isRun());
    // A part of the text is searched for, since the toast goes on with details of the failure.
    EXPECT_NE(toasts.front().find("could not start its proxy core"), std::string::npos);
    // The toggle offers to connect again.
    EXPECT_EQ(mainMenu()[1], "2 Open");
}

TEST_F(Tray, ACoreFailureIsToldInTheUsersLanguage) {
    Settings::setLanguage(2);
    Settings::VPN_TROJAN_CMD = {(Settings::VPN_RES_PATH / "no such core").string(), "-config",
                                Settings::VPN_CONFIG_PATH.string()};
    open()->setup();
    ASSERT_TRUE(pumpUntil([&] { return !toasts.empty(); }));
    // rfind at position 0 checks that the toast begins with this text; the reason follows the
    // opening bracket.
    EXPECT_EQ(toasts.front().rfind("Kestrix 未能启动代理内核（", 0), 0u) << toasts.front();
}

TEST_F(Tray, GitLeftWithTheUsersProxyBecauseItsRecordCannotBeSavedIsTold) {
    // With a version answered, git counts as installed and its proxy is taken into account; the
    // second answer is a proxy the user has set already.
    runner->answer({"git", "--version"}, {0, "git version 2.39.5\n"});
    runner->answer({"git", "config", "--global", "--get-regexp"},
                   {0, "http.proxy http://proxy.example:3128\n"});
    // A folder at the record's path makes writing the file fail, whatever rights the test runs
    // with.
    fs::create_directories(Git::memoryFile());  // a folder where the record goes
    connect();
    ASSERT_TRUE(pumpUntil([&] { return !toasts.empty(); }));
    EXPECT_EQ(toasts, (Lines{"Kestrix is connected, but git's proxy stays as you set it: the "
                             "record of your proxy could not be saved in " +
                             Settings::VPN_CONFIG_DIR.string() + "."}));
    // The trouble with git does not cost the user the connection itself.
    EXPECT_EQ(tray->status, TaskBarIcon::STATUS_OPEN);
    // No git command may carry the client's own proxy address, or the user's setting would be lost
    // without a record to restore it from.
    for (const auto& call : runner->callsOf("git")) {
        EXPECT_EQ(std::count(call.begin(), call.end(), "http://127.0.0.1:10802"), 0);
    }
}

TEST_F(Tray, AConnectedCoreThatKeepsEndingClosesTheConnectionAndSaysWhy) {
    // The core is a child process and takes its mode from the environment, so the variables are
    // set before connect().
    test::EnvGuard env;
    env.set("KESTRIX_FAKE_CORE_MODE", "end-after=300");
    env.set("KESTRIX_FAKE_CORE_LINE", "kestrix: lost the relay");
    connect();
    ASSERT_TRUE(pumpUntil([&] { return !toasts.empty(); }));
    // The reason is the core's own last line without its "kestrix: " prefix.
    EXPECT_EQ(toasts, (Lines{"Kestrix disconnected: its proxy core stopped (lost the relay)."}));
    EXPECT_EQ(tray->status, TaskBarIcon::STATUS_CLOSE);
    EXPECT_EQ(tray->shownIcon(), Settings::VPN_ICON_PATH);
    EXPECT_FALSE(Server::isRun());
    EXPECT_EQ(mainMenu()[1], "2 Open");
}

// The core's reports of the relay, one line of the fake core's script for
// each core started: "relay down" moves the connection as a node chosen
// from the menu moves it (a registration, a new core, the node stored as
// the choice), and the user hears once where it went.
TEST_F(Tray, ARelayThatStopsCarryingMovesTheConnectionToTheNextNodeAndTellsOnce) {
    test::EnvGuard env;
    const fs::path script = Settings::VPN_CONFIG_DIR / "relay-script";
    test::writeFile(script, "relay down tls-timeout\nrelay down unreachable\nrelay up\n");
    env.set("KESTRIX_FAKE_CORE_SAY", script.string());
    Settings::setNode(8);  // Berlin 1, chosen in an earlier run
    open()->setup();
    ASSERT_TRUE(pumpUntil([&] { return !toasts.empty(); }, 20s));
    // Berlin's country first (Frankfurt 1), then the fastest recommended
    // node (Tokyo 1), whose relay works.
    EXPECT_EQ(toasts, (Lines{"Kestrix moved to the node Tokyo 1: the node before it stopped "
                             "carrying traffic."}));
    Lines registered;
    for (const auto& request : service->requests()) {
        if (request["path"] == "/v2/node/register") {
            registered.push_back(Json::parse(request["body"].get<std::string>())["ip"]);
        }
    }
    EXPECT_EQ(registered, (Lines{"127.0.0.9", "127.0.0.8", "127.0.0.2"}));
    EXPECT_EQ(currentId(), 1);
    EXPECT_EQ(Settings::settings.value("node", 0), 1);
    ASSERT_TRUE(pumpUntil([&] { return tray->status == TaskBarIcon::STATUS_OPEN; }));
    EXPECT_EQ(tray->shownIcon(), Settings::VPN_ICON_G_PATH);
    pumpFor(300ms);
    EXPECT_EQ(toasts.size(), 1u);
}

// With no node working, the user is told once, the icon and its tooltip say
// so while the status row keeps its text, nothing is tried during the pause
// between rounds, and the node that works again is told once.
TEST_F(Tray, WhenNoNodeWorksTheUserIsToldOnceAndTheNextRoundComesAfterAPause) {
    Json two = Json::array();
    for (const Json& node : Json::parse(test::readFile(test::paths::devNodes))) {
        if (two.size() < 2) {
            two.push_back(node);
        }
    }
    service->override({{"path", "/v2/node/all"},
                       {"body", Json{{"code", 200}, {"message", "ok"}, {"data", two}}.dump()}});
    test::EnvGuard env;
    const fs::path script = Settings::VPN_CONFIG_DIR / "relay-script";
    test::writeFile(script,
                    "relay down unreachable\nrelay down unreachable\n"
                    "relay down unreachable\nrelay up\n");
    env.set("KESTRIX_FAKE_CORE_SAY", script.string());
    open()->setup();
    ASSERT_TRUE(pumpUntil([&] { return !toasts.empty(); }, 20s));
    EXPECT_EQ(toasts,
              (Lines{"No node works at the moment. Kestrix keeps trying in the background."}));
    EXPECT_EQ(tray->shownToolTip(), "Kestrix: no node works, trying again");
    EXPECT_EQ(tray->shownIcon(), Settings::VPN_ICON_PATH);
    EXPECT_EQ(mainMenu()[0], "1 Status:Open [off]");
    EXPECT_EQ(count("/v2/node/register"), 2);
    pumpFor(2s);
    EXPECT_EQ(count("/v2/node/register"), 2) << "a round before the pause was over";

    ASSERT_TRUE(pumpUntil([&] { return toasts.size() == 2; }, 20s));
    EXPECT_EQ(toasts[1], "Kestrix works again, through the node Osaka 1.");
    EXPECT_EQ(count("/v2/node/register"), 4);
    EXPECT_EQ(tray->shownToolTip(), "Kestrix");
    ASSERT_TRUE(pumpUntil([&] { return tray->shownIcon() == Settings::VPN_ICON_G_PATH; }));
}

TEST_F(Tray, ToggleDisconnectsThenReconnectsFetchingANewListWhenTheLastIsOld) {
    // With this clock the membership timer does not wait in real time, so its sign-in check can be
    // counted at the end.
    ApiThread::setClock(std::make_shared<test::ManualClock>());
    connect();
    choose({}, TaskBarIcon::MENU_TOGGLE_INDEX);
    // Disconnecting is done when choose() returns, so nothing has to be pumped before these
    // checks.
    EXPECT_EQ(tray->status, TaskBarIcon::STATUS_CLOSE);
    EXPECT_FALSE(Server::isRun());
    EXPECT_EQ(tray->shownIcon(), Settings::VPN_ICON_PATH);

    // Within a minute of the last list: registration at once.
    choose({}, TaskBarIcon::MENU_TOGGLE_INDEX);
    EXPECT_EQ(tray->status, TaskBarIcon::STATUS_OPENING);
    ASSERT_TRUE(pumpUntil([&] { return tray->status == TaskBarIcon::STATUS_OPEN; }));
    EXPECT_EQ(nodePaths(), (Lines{"/v2/node/all", "/v2/node/register", "/v2/node/register"}));

    // Later than that: a fresh list first, and one more membership timer.
    choose({}, TaskBarIcon::MENU_TOGGLE_INDEX);
    // Moves the last list 61 seconds into the past, just over the limit of a minute, instead of
    // waiting for it.
    tray->last_update_time -= 61;
    choose({}, TaskBarIcon::MENU_TOGGLE_INDEX);
    // The reconnect has set the time anew; without that, each later toggle would fetch another
    // list.
    EXPECT_NEAR(tray->last_update_time, epochSeconds(), 5);
    ASSERT_TRUE(pumpUntil([&] { return tray->status == TaskBarIcon::STATUS_OPEN; }));
    EXPECT_EQ(nodePaths(), (Lines{"/v2/node/all", "/v2/node/register", "/v2/node/register",
                                  "/v2/node/all", "/v2/node/register"}));
    // Each setup armed a timer, which the manual clock lets fire at once.
    ASSERT_TRUE(pumpUntil([&] { return count("/v2/user/login") == 2; }));
    // Both checks found a membership that the service still holds valid for three days, so neither
    // ended the session.
    EXPECT_FALSE(tray->signedOut());
}

TEST_F(Tray, ChoosingAnotherNodeReconnectsThroughItAndTheCurrentOneDoesNothing) {
    connect();
    choose({"Node", "Japan"}, 1);
    // Leaves time for a mistaken registration to reach the service before the count is read.
    pumpFor(200ms);
    EXPECT_EQ(count("/v2/node/register"), 1);

    choose({"Node", "Germany"}, 8);
    EXPECT_EQ(currentId(), 8);
    // The count is awaited first because the status may still be open from the old connection;
    // alone it would not show that the new one was made.
    ASSERT_TRUE(pumpUntil([&] { return count("/v2/node/register") == 2; }));
    ASSERT_TRUE(pumpUntil([&] { return tray->status == TaskBarIcon::STATUS_OPEN; }));
    EXPECT_EQ(lastRegisteredIp(), "127.0.0.9");
    EXPECT_TRUE(pumpUntil([] { return Server::isRun(); }));

    // Even after a disconnect, a node choice connects.
    choose({}, TaskBarIcon::MENU_TOGGLE_INDEX);
    choose({"Node", "Recommended location"}, 3);
    // The toggle left the status closed, so here the open status can only come from the new
    // choice.
    ASSERT_TRUE(pumpUntil([&] { return tray->status == TaskBarIcon::STATUS_OPEN; }));
    EXPECT_EQ(lastRegisteredIp(), "127.0.0.4");
}

TEST_F(Tray, RefreshKeepingTheCurrentNodeChangesNothingAndLosingItTogglesOnce) {
    connect();
    // The handle of the running core: finding the same one after the refresh shows that it was not
    // restarted.
    const auto core = Server::proc.load();
    choose({}, TaskBarIcon::MENU_REFRESH_NODES_INDEX);
    EXPECT_EQ(tray->status, TaskBarIcon::STATUS_OPEN);
    EXPECT_EQ(Server::proc.load(), core);
    // The refresh has fetched its list by the time choose() returns, and no second registration
    // follows.
    EXPECT_EQ(paths(), (Lines{"/v2/node/all", "/v2/node/register", "/v2/node/all"}));
    // The catalogue's key is plural, while the menu shows "Recommended location".
    EXPECT_NE(Config::countries_dict.find("Recommended locations"), nullptr);

    // Node 1 gone while connected: the connection closes.
    Json rest = Json::parse(test::readFile(test::paths::devNodes));
    // The list begins with node 1, so erasing the first entry removes the current node.
    rest.erase(rest.begin());
    // `rest` is captured by reference, so each call sends the list as it stands then. The answer
    // serves one request; later ones get the service's own list again.
    const auto answerOnce = [&] {
        service->override({{"path", "/v2/node/all"},
                           {"body", Json{{"code", 200}, {"message", "ok"}, {"data", rest}}.dump()},
                           {"times", 1}});
    };
    answerOnce();
    choose({}, TaskBarIcon::MENU_REFRESH_NODES_INDEX);
    // The first node of the remaining list takes over, though the connection is closed rather than
    // moved to it.
    EXPECT_EQ(currentId(), 2);
    EXPECT_EQ(tray->status, TaskBarIcon::STATUS_CLOSE);
    EXPECT_FALSE(Server::isRun());

    // Node 2 gone while disconnected: connecting starts through node 3.
    rest.erase(rest.begin());
    answerOnce();
    // The same toggle as before, now from a closed state: losing the node opens a connection
    // instead of closing one.
    choose({}, TaskBarIcon::MENU_REFRESH_NODES_INDEX);
    ASSERT_TRUE(pumpUntil([&] { return tray->status == TaskBarIcon::STATUS_OPEN; }));
    EXPECT_EQ(lastRegisteredIp(), "127.0.0.4");

    // A failed refresh changes nothing and says nothing.
    service->override({{"path", "/v2/node/all"}, {"code", 500}, {"message", "busy"}});
    choose({}, TaskBarIcon::MENU_REFRESH_NODES_INDEX);
    EXPECT_EQ(tray->status, TaskBarIcon::STATUS_OPEN);
    EXPECT_TRUE(toasts.empty());
}

TEST_F(Tray, RefreshWithoutCurrentNodeChoosesOneAndConnects) {
    // The first list failed: no node, and the toggle stays disabled.
    service->override({{"path", "/v2/node/all"}, {"code", 500}, {"message", "busy"}, {"times", 1}});
    open()->setup();
    ASSERT_TRUE(pumpUntil([&] { return !toasts.empty(); }));
    EXPECT_EQ(toasts, (Lines{"busy"}));
    // The status set by setup() is left as it was, so the refresh below is the way out for the
    // user.
    EXPECT_EQ(tray->status, TaskBarIcon::STATUS_OPENING);
    EXPECT_EQ(describe(submenu(menu().get(), "Node")), Lines{});

    choose({}, TaskBarIcon::MENU_REFRESH_NODES_INDEX);
    // The node is chosen before choose() returns; its registration comes later, through the loop.
    EXPECT_EQ(currentId(), 1);
    ASSERT_TRUE(pumpUntil([&] { return tray->status == TaskBarIcon::STATUS_OPEN; }));
    EXPECT_EQ(lastRegisteredIp(), "127.0.0.2");
    EXPECT_EQ(describe(submenu(menu().get(), "Node"))[0], "1 Line: Japan [off]");
}

TEST_F(Tray, ProxyAndAccountItemsCopyToTheClipboard) {
    connect();
    choose({"Proxy"}, 703);
    EXPECT_EQ(clipboardText(), "10802");
    choose({"Proxy"}, 701);
    EXPECT_EQ(clipboardText(), "SOCKS5");
    choose({"Settings", "Account"}, 20101);
    EXPECT_EQ(clipboardText(), "user@example.com");
    // Without an email the same item copies the uid, as its label then shows the uid.
    Settings::data["email"] = "";
    choose({"Settings", "Account"}, 20101);
    EXPECT_EQ(clipboardText(), user["uid"].dump());
    // One toast for each of the four choices; the account item says "uid" even when it has copied
    // the email.
    EXPECT_EQ(toasts, (Lines{"already copyed", "already copyed", "uid already copyed",
                             "uid already copyed"}));
}

// ---------------------------------------------------------------------------
// Membership timer and sign-out
// ---------------------------------------------------------------------------

TEST_F(Tray, MembershipTimerCommandsFollowTheValidityTime) {
    struct Case {
        const char* name;
        double localValidity;    // days from now, as signed in
        double serviceValidity;  // days from now, as the re-verification answers
        long long delay;         // the timer's wait; 0 for none
        bool signedOut;
    };
    // The wait is the local validity capped at 30 days. At 31 days the cap applies and the timer
    // signs out without asking the service. At 10 days it waits 864000 seconds and asks, and the
    // service's answer decides. A validity already past arms no timer and leaves the user
    // connected.
    const Case cases[] = {
        {"31 days: sign-out after 30", 31, 31, 30 * kDay, true},
        {"10 days, renewed: stays", 10, 10, 10 * kDay, false},
        {"10 days, expired at the check", 10, -1, 10 * kDay, true},
        {"expired already: no timer", -1, -1, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        toasts.clear();
        // The service's request list grows over all rows, so each row counts from where the last
        // one ended.
        const int loginsBefore = count("/v2/user/login");
        const auto logins = [&] { return count("/v2/user/login") - loginsBefore; };
        // Giving the uid of the existing user changes that user's validity at the service,
        // independently of the local record set below.
        user = service->addUser(
            Json{{"uid", user["uid"]}, {"member_validity_time", daysAhead(c.serviceValidity)}});
        // The marker exists in this local record alone, so its disappearance proves that the
        // service's record replaced it.
        Settings::data = Json{{"uid", user["uid"]},
                              {"email", "user@example.com"},
                              {"member_type", 1},
                              {"member_validity_time", daysAhead(c.localValidity)},
                              {"marker", "as signed in"}};
        auto clock = std::make_shared<test::ManualClock>();
        // Read before setup(), so the difference at the end is the time the timer asked for.
        const auto start = clock->now();
        ApiThread::setClock(clock);
        // True for the two rows of 10 days; the rows of 31 days and of an expired membership send
        // no sign-in request.
        const bool verifies = c.delay > 0 && c.delay < 30 * kDay;
        open()->setup();
        // A row that verifies waits for its request. The others wait for the sign-out or, where
        // none is due, for the core to run.
        ASSERT_TRUE(pumpUntil(
            [&] { return verifies ? logins() == 1 : tray->signedOut() || Server::isRun(); }));
        // Lets the outcome of the check arrive, and would bring to light a second request or a
        // late sign-out.
        pumpFor(300ms);

        EXPECT_EQ(tray->signedOut(), c.signedOut);
        const double waited = std::chrono::duration<double>(clock->now() - start).count();
        // The validity was cut to whole seconds and a little real time passes before the timer is
        // armed, hence the tolerance of two seconds.
        EXPECT_NEAR(waited, static_cast<double>(c.delay), 2.0);
        EXPECT_EQ(logins(), verifies ? 1 : 0);
        if (verifies) {
            EXPECT_FALSE(Settings::data.contains("marker"));  // the fresh record replaced it
        }
        if (c.signedOut) {
            EXPECT_TRUE(fs::exists(Settings::VPN_SESSION_PATH));  // automatic: kept
            EXPECT_TRUE(rootWindow->IsShown());
            EXPECT_FALSE(Server::isRun());
            // Hidden again, or the next row would find the window shown from this one.
            rootWindow->Hide();
        }
        // The next row needs an icon that is not signed out, and a stopped core, as a running one
        // would end its wait too early.
        tray.reset();
        Server::stop();
    }
}

TEST_F(Tray, ManualSignOutDeletesTheSessionAndAFailedOneKeepsTheUserIn) {
    connect();
    // The refusal serves one request, so the second logout below reaches the service's normal
    // answer.
    service->override(
        {{"path", "/v2/user/logout"}, {"code", 500}, {"message", "try later"}, {"times", 1}});
    choose({"Settings", "Account"}, 20102);
    ASSERT_TRUE(pumpUntil([&] { return !toasts.empty(); }));
    EXPECT_EQ(toasts, (Lines{"try later"}));
    // The user stays in until the service has accepted the logout; a refusal leaves the core
    // running too.
    EXPECT_FALSE(tray->signedOut());
    EXPECT_TRUE(Server::isRun());

    choose({"Settings", "Account"}, 20102);
    ASSERT_TRUE(pumpUntil([&] { return tray->signedOut(); }));
    // Unlike a sign-out by the timer, which keeps the file, this one was chosen by the user.
    EXPECT_FALSE(fs::exists(Settings::VPN_SESSION_PATH));
    EXPECT_FALSE(Server::isRun());
    EXPECT_TRUE(rootWindow->IsShown());
    EXPECT_NE(rootWindow->accountView(), nullptr);

    // Whatever still arrives belongs to the ended session.
    deliver(EVENT_REQUEST_REGISTER_NODE_ID, {{"code", 200}, {"message", "ok"}});
    EXPECT_FALSE(Server::isRun());
}

TEST_F(Tray, AResultArrivingAfterTheTrayIconWentIsDropped) {
    // The answer takes 800 ms, so it is still on its way when the icon is destroyed two steps
    // later.
    service->override({{"path", "/v2/node/all"}, {"delay_ms", 800}, {"times", 1}});
    // An expired membership arms no timer, so the node list is the single request under way.
    Settings::data["member_validity_time"] = epochSeconds() - 10;
    open()->setup();
    tray.reset();
    // Well past the 800 ms, so the late answer has arrived and been dropped before the checks.
    pumpFor(1500ms);
    EXPECT_EQ(paths(), (Lines{"/v2/node/all"}));
    EXPECT_TRUE(Config::countries.empty());
    EXPECT_FALSE(Server::isRun());
}

// ---------------------------------------------------------------------------
// Update item
// ---------------------------------------------------------------------------

TEST_F(Tray, UpdateCheckReturnsToIdleOnNoNewsAndOnCancel) {
    open();
    choose({}, TaskBarIcon::MENU_UPDATE_INDEX);
    // Set before choose() returns, so the item is disabled while the check runs and cannot be
    // chosen twice.
    EXPECT_EQ(tray->update_status, TaskBarIcon::UPDATE_STATUS_1);
    EXPECT_EQ(mainMenu()[7], "6 Checking for updates... [off]");
    ASSERT_TRUE(pumpUntil([&] { return tray->update_status == TaskBarIcon::UPDATE_STATUS_0; }));
    EXPECT_EQ(toasts, (Lines{"Already the latest version"}));
    EXPECT_TRUE(dialogs_.empty());

    // One step above the 1.3.0 shown in the menu, so this time the check finds something newer.
    service->setVersion("1.3.1");
    dialogAnswer = wxID_CANCEL;
    choose({}, TaskBarIcon::MENU_UPDATE_INDEX);
    ASSERT_TRUE(pumpUntil([&] { return !dialogs_.empty(); }));
    // The entry ends in "|" because this dialog has no caption.
    EXPECT_EQ(dialogs_, (Lines{"A new version is detected. Do you want to upgrade?|"}));
    EXPECT_EQ(tray->update_status, TaskBarIcon::UPDATE_STATUS_0);
    EXPECT_EQ(count("/v2/manage/version"), 2);
}

TEST_F(Tray, ConfirmedUpdateInstallsAndAFailedInstallReturnsToIdle) {
    open();
    service->setVersion("1.3.1");
    int stateAfterDialog = -1;
    // Takes the place of the fixture's answerer, so this dialog does not appear in `dialogs_`.
    dialogs::setAnswerer([&](const std::string&, const std::string&, long) {
        // The answer comes back to the tray after this returns; look then.
        wxTheApp->CallAfter([&] { stateAfterDialog = tray->update_status; });
        return wxID_OK;
    });
    choose({}, TaskBarIcon::MENU_UPDATE_INDEX);
    // This platform installs no update of its own: the worker says so.
    ASSERT_TRUE(pumpUntil([&] { return !toasts.empty(); }));
    // Seen between the answer and the worker's failure, when the install was under way; the toast
    // and the return to idle come after it.
    EXPECT_EQ(stateAfterDialog, TaskBarIcon::UPDATE_STATUS_2);
    EXPECT_EQ(tray->update_status, TaskBarIcon::UPDATE_STATUS_0);
}

}  // namespace
}  // namespace kestrix
