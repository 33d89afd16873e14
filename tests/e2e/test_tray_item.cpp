// The tray as a StatusNotifierItem, seen from the desktop's side: the real
// client on a private desktop whose session bus carries a watcher of this
// test's own (StatusNotifierWatcher below), which records what registers and
// what the item announces. The test reads the item's properties and its
// exported menu as a tray host would, and clicks menu items through the same
// interface.
//
// The client signs in from a stored session, as a returning user does; git's
// and GNOME's proxy settings live in a temporary home (keyfile backend).
//
// The desktop's peers may also hang or refuse: a watcher or a notification
// service that holds its name and never answers, one that answers with an
// error. The client must go on answering at once, and fall back. Or there is
// no tray at all: a window of the client's takes the icon's place.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "tests/e2e/ClientWorld.h"
#include "tests/integration/test_core_support.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TimeScale.h"

namespace kestrix::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Lines = std::vector<std::string>;

constexpr const char* kEmail = "tray@kestrix.test";
constexpr const char* kPassword = "Tray-pass-7";
constexpr int kCorePort = 10802;
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

constexpr const char* kWatcherInterface = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)xml";

// A StatusNotifierWatcher with a host behind it (or, until addHost, none),
// on a connection and a main loop of its own thread. It records the items that register (as the bus
// name and object path a host would call) and counts the signals that items
// and their menus send.
class StatusNotifierWatcher {
public:
    struct Item {
        std::string service;
        std::string path;
    };

    explicit StatusNotifierWatcher(const std::string& address, bool host = true) : host_(host) {
        std::promise<std::string> started;
        auto result = started.get_future();
        thread_ = std::thread([this, address, &started] { run(address, started); });
        const std::string problem = result.get();
        if (!problem.empty()) {
            thread_.join();
            throw std::runtime_error("the test's watcher did not start: " + problem);
        }
    }

    ~StatusNotifierWatcher() {
        g_main_context_invoke(
            context_,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }

    std::vector<Item> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }
    int count(const std::string& signal) const {
        std::lock_guard lock(mutex_);
        const auto it = signals_.find(signal);
        return it == signals_.end() ? 0 : it->second;
    }
    GDBusConnection* connection() const { return connection_; }

    // A tray host registers with the watcher.
    void addHost() {
        host_ = true;
        g_dbus_connection_emit_signal(connection_, nullptr, "/StatusNotifierWatcher",
                                      "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierHostRegistered", nullptr, nullptr);
    }

private:
    void run(const std::string& address, std::promise<std::string>& started) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        GError* error = nullptr;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherInterface, nullptr);
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        std::string problem;
        if (connection_) {
            static const GDBusInterfaceVTable vtable = {
                &StatusNotifierWatcher::onCall, &StatusNotifierWatcher::onGetProperty, nullptr, {}};
            g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                              node->interfaces[0], &vtable, this, nullptr, nullptr);
            for (const char* member : {"NewIcon", "NewToolTip", "LayoutUpdated"}) {
                g_dbus_connection_signal_subscribe(
                    connection_, nullptr,
                    std::string(member) == "LayoutUpdated" ? kMenuInterface : kItemInterface,
                    member, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                    [](GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* signal, GVariant*, gpointer self) {
                        auto* watcher = static_cast<StatusNotifierWatcher*>(self);
                        std::lock_guard lock(watcher->mutex_);
                        ++watcher->signals_[signal];
                    },
                    this, nullptr);
            }
            GVariant* owned = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
            guint32 reply = 0;
            if (owned) {
                g_variant_get(owned, "(u)", &reply);
                g_variant_unref(owned);
            }
            if (reply != 1) {
                problem = error ? error->message : "the watcher's name is taken";
            }
        } else {
            problem = error->message;
        }
        g_clear_error(&error);
        started.set_value(problem);
        if (problem.empty()) {
            g_main_loop_run(loop_);
        }
        if (connection_) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        g_dbus_node_info_unref(node);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    static void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                       gpointer data) {
        auto* self = static_cast<StatusNotifierWatcher*>(data);
        if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* given = nullptr;
            g_variant_get(parameters, "(&s)", &given);
            // A bus name, or an object path on the caller's connection.
            const std::string what = given;
            Item item =
                what.front() == '/' ? Item{sender, what} : Item{what, "/StatusNotifierItem"};
            {
                std::lock_guard lock(self->mutex_);
                self->items_.push_back(item);
            }
            g_dbus_connection_emit_signal(self->connection_, nullptr, "/StatusNotifierWatcher",
                                          "org.kde.StatusNotifierWatcher",
                                          "StatusNotifierItemRegistered",
                                          g_variant_new("(s)", given), nullptr);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError**, gpointer data) {
        auto* self = static_cast<StatusNotifierWatcher*>(data);
        const std::string property = name;
        if (property == "IsStatusNotifierHostRegistered") {
            return g_variant_new_boolean(self->host_);
        }
        if (property == "ProtocolVersion") {
            return g_variant_new_int32(0);
        }
        GVariantBuilder names;
        g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
        for (const Item& item : self->items()) {
            g_variant_builder_add(&names, "s", item.service.c_str());
        }
        return g_variant_builder_end(&names);
    }

    std::atomic<bool> host_;
    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<Item> items_;
    std::map<std::string, int> signals_;
};

// A call on the item's side of the bus; null when it fails.
GVariant* call(GDBusConnection* connection, const StatusNotifierWatcher::Item& item,
               const std::string& path, const char* interface, const char* method,
               GVariant* parameters, const char* replyType) {
    return g_dbus_connection_call_sync(connection, item.service.c_str(), path.c_str(), interface,
                                       method, parameters, G_VARIANT_TYPE(replyType),
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

// The pixels of the item's IconPixmap as ARGB bytes, or "" without one.
std::string iconPixels(GDBusConnection* connection, const StatusNotifierWatcher::Item& item) {
    GVariant* reply = call(connection, item, item.path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kItemInterface, "IconPixmap"), "(v)");
    if (!reply) {
        return {};
    }
    GVariant* pixmaps = nullptr;
    g_variant_get(reply, "(v)", &pixmaps);
    std::string pixels;
    if (g_variant_n_children(pixmaps) > 0) {
        GVariant* first = g_variant_get_child_value(pixmaps, 0);
        GVariant* bytes = g_variant_get_child_value(first, 2);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &size, 1));
        pixels.assign(data, size);
        g_variant_unref(bytes);
        g_variant_unref(first);
    }
    g_variant_unref(pixmaps);
    g_variant_unref(reply);
    return pixels;
}

// The item's ToolTip as a host reads it: its title and the text below it.
std::pair<std::string, std::string> toolTip(GDBusConnection* connection,
                                            const StatusNotifierWatcher::Item& item) {
    GVariant* reply = call(connection, item, item.path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kItemInterface, "ToolTip"), "(v)");
    if (!reply) {
        return {"<no answer>", ""};
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::pair<std::string, std::string> shown{"<not (sa(iiay)ss)>", ""};
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
        const gchar* title = nullptr;
        const gchar* text = nullptr;
        g_variant_get(value, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, &text);
        shown = {title, text};
    }
    g_variant_unref(value);
    g_variant_unref(reply);
    return shown;
}

// Whether `argb` shows the picture in `png`: the same alpha everywhere, the
// same colour wherever a pixel shows at all.
bool samePicture(const std::string& argb, const fs::path& png, const fs::path& scratch) {
    const auto raw = scratch / (png.stem().string() + ".rgba");
    if (!fs::exists(raw) &&
        runProgram({"convert", png.string(), "-depth", "8", "RGBA:" + raw.string()}).status != 0) {
        return false;
    }
    const std::string rgba = readFile(raw);
    if (argb.size() != rgba.size() || rgba.empty()) {
        return false;
    }
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        if (argb[i] != rgba[i + 3]) {
            return false;
        }
        if (rgba[i + 3] != 0 && argb.compare(i + 1, 3, rgba, i, 3) != 0) {
            return false;
        }
    }
    return true;
}

// The exported layout under `node` as lines, in the form of the tray menu
// tests: "LABEL", "LABEL >" for a submenu, "---" for a separator, " [off]"
// when disabled, " (*)" or " ( )" for a radio item; two blanks per level.
void describeLayout(GVariant* node, int depth, Lines& lines,
                    std::map<std::string, int>* ids = nullptr) {
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
    if (depth >= 0) {
        const gchar* type = nullptr;
        const gchar* label = "";
        const gchar* toggle = nullptr;
        const gchar* display = nullptr;
        gboolean enabled = TRUE;
        gint32 state = 0;
        g_variant_lookup(properties, "type", "&s", &type);
        g_variant_lookup(properties, "label", "&s", &label);
        g_variant_lookup(properties, "enabled", "b", &enabled);
        g_variant_lookup(properties, "toggle-type", "&s", &toggle);
        g_variant_lookup(properties, "toggle-state", "i", &state);
        g_variant_lookup(properties, "children-display", "&s", &display);
        std::string line(static_cast<std::size_t>(depth) * 2, ' ');
        if (type && std::string(type) == "separator") {
            line += "---";
        } else {
            // "__" is a literal underscore; a single one marks a mnemonic.
            std::string text;
            for (const char* c = label; *c; ++c) {
                if (*c == '_' && c[1] == '_') {
                    ++c;
                } else if (*c == '_') {
                    continue;
                }
                text += *c;
            }
            if (ids) {
                (*ids)[text] = id;
            }
            line += text;
            if (display && std::string(display) == "submenu") {
                line += " >";
            }
            if (!enabled) {
                line += " [off]";
            }
            if (toggle && std::string(toggle) == "radio") {
                line += state == 1 ? " (*)" : " ( )";
            }
        }
        lines.push_back(line);
    }
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        describeLayout(child, depth + 1, lines, ids);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
}

std::string joined(const Lines& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// The tray menu of a free user with one node, in English, as the toolkit's
// menu has it in the closed and in the open state.
Lines expectedMenu(bool open) {
    Lines lines{open ? "Status:Open [off]" : "Status:Close [off]",
                open ? "Close" : "Open",
                "---",
                "Refresh Nodes",
                "Node >",
                "  Tokyo 1 (*)"};
    if (open) {
        lines.insert(lines.end(), {"Proxy >", "  Type:SOCKS5", "  ---", "  Server:127.0.0.1",
                                   "  ---", "  Port:10802"});
    } else {
        lines.push_back("Proxy [off]");
    }
    lines.insert(lines.end(),
                 {"Settings >", "  Language >", "    English (*)", "    ---", "    中文", "  ---",
                  "  Account >", std::string("    ") + kEmail + "(Free Trail)", "    ---",
                  "    Logout", "  ---", "Check For Update(v1.3.0)", "---", "Exit"});
    return lines;
}

class TrayItemStory : public ClientWorld {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(requirePrograms(
            {"Xvfb", "trayer", "xdotool", "import", "convert", "dbus-daemon", "gsettings", "git"}));
        fs::create_directories(home() / ".config");
        fs::create_directories(scratch());

        service = std::make_unique<DevService>(std::nullopt, DevService::Relay::On);
        service->override(
            {{"path", "/v2/node/all"},
             {"body", Json{{"code", 200},
                           {"message", "ok"},
                           {"data", nodeList(service->relayPort(), {{"Tokyo 1", "Japan"}})}}
                          .dump()}});
        const Json user =
            service->addUser({{"email", kEmail},
                              {"password", kPassword},
                              {"member_type", 2},
                              {"member_validity_time", std::time(nullptr) + 3 * 86400}});
        layOutResources(*service);
        ASSERT_NO_FATAL_FAILURE(setUserProxies());
        // A returning user: settings and a stored e-mail sign-in.
        fs::create_directories(hidden());
        writeFile(hidden() / "settings.json", "{\"language\": 1}\n");
        writeFile(hidden() / "session.json",
                  Json{{"uid", user["uid"]}, {"email", kEmail}, {"password", kPassword}}.dump());

        desktop = startDesktop();
        watcher = std::make_unique<StatusNotifierWatcher>(
            desktop->environment().at("DBUS_SESSION_BUS_ADDRESS"));
    }

    void TearDown() override {
        if (HasFailure()) {
            std::cout << "client output (tail):\n" << tail(clientOutput(), 4000) << "\n";
        }
    }

    std::string clientOutput() const {
        const auto file = root.path() / "client.out";
        return fs::exists(file) ? readFile(file) : "";
    }
    std::string busAddress() const { return desktop->environment().at("DBUS_SESSION_BUS_ADDRESS"); }
    void startClient() {
        client = std::make_unique<ChildProcess>(std::vector<std::string>{kClient.string()},
                                                clientEnvironment(*desktop),
                                                (root.path() / "client.out").string());
    }
    // The first item that registers with the watcher, once it shows the open
    // icon: signed in and connected.
    ::testing::AssertionResult connectedItem(StatusNotifierWatcher::Item& item) {
        auto registered =
            awaited("the item to register", [&] { return !watcher->items().empty(); });
        if (!registered) {
            return registered;
        }
        item = watcher->items().front();
        GVariant* reply =
            call(watcher->connection(), item, item.path, "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", kItemInterface, "Menu"), "(v)");
        if (!reply) {
            return ::testing::AssertionFailure() << "the item does not say where its menu is";
        }
        GVariant* path = nullptr;
        g_variant_get(reply, "(v)", &path);
        menuPath = g_variant_get_string(path, nullptr);
        g_variant_unref(path);
        g_variant_unref(reply);
        return awaited(
            "the item to show the open icon (icon_g.png)",
            [&] { return showsIcon(item, "icon_g.png"); }, 30s);
    }
    const Desktop& onDesktop() const override { return *desktop; }
    bool clientHasEnded() const override { return client && !client->running(); }

    bool showsIcon(const StatusNotifierWatcher::Item& item, const char* picture) {
        return samePicture(iconPixels(watcher->connection(), item), resources() / "linux" / picture,
                           scratch());
    }

    // The exported menu as lines, and the ids of its labels. `menuPath` is
    // read from the item's Menu property.
    Lines menu(const StatusNotifierWatcher::Item& item, std::map<std::string, int>* ids = nullptr) {
        GVariant* reply =
            call(watcher->connection(), item, menuPath, kMenuInterface, "GetLayout",
                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
        if (!reply) {
            return {"<no layout>"};
        }
        GVariant* root = g_variant_get_child_value(reply, 1);
        Lines lines;
        describeLayout(root, -1, lines, ids);
        g_variant_unref(root);
        g_variant_unref(reply);
        return lines;
    }

    // Clicks the exported item labelled `label`, as a tray host does.
    ::testing::AssertionResult click(const StatusNotifierWatcher::Item& item,
                                     const std::string& label) {
        std::map<std::string, int> ids;
        const Lines shown = menu(item, &ids);
        if (!ids.count(label)) {
            return ::testing::AssertionFailure()
                   << "no item \"" << label << "\" in the exported menu:\n"
                   << joined(shown);
        }
        GVariant* reply =
            call(watcher->connection(), item, menuPath, kMenuInterface, "Event",
                 g_variant_new("(isvu)", ids[label], "clicked", g_variant_new_int32(0), 0u), "()");
        if (!reply) {
            return ::testing::AssertionFailure() << "the menu refused the click on " << label;
        }
        g_variant_unref(reply);
        return ::testing::AssertionSuccess();
    }

    std::unique_ptr<DevService> service;
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<StatusNotifierWatcher> watcher;
    CoreReaper reaper{core()};
    std::unique_ptr<ChildProcess> client;
    std::string menuPath;
};

TEST_F(TrayItemStory, ItemShowsTheStateInIconAndMenuAndExitRestoresTheProxies) {
    startClient();

    // a. The item registers under a name of its own, says it is a menu, and
    // the toolkit's own icon stays out of the tray host's panel.
    ASSERT_TRUE(awaited("the item to register", [&] { return !watcher->items().empty(); }));
    const StatusNotifierWatcher::Item item = watcher->items().front();
    GVariant* properties =
        call(watcher->connection(), item, item.path, "org.freedesktop.DBus.Properties", "GetAll",
             g_variant_new("(s)", kItemInterface), "(a{sv})");
    ASSERT_TRUE(properties) << "the item at " << item.service << item.path << " does not answer";
    GVariant* all = g_variant_get_child_value(properties, 0);
    const gchar* path = nullptr;
    const gchar* title = nullptr;
    gboolean itemIsMenu = FALSE;
    EXPECT_TRUE(g_variant_lookup(all, "Menu", "&o", &path));
    EXPECT_TRUE(g_variant_lookup(all, "Title", "&s", &title) && std::string(title) == "Kestrix");
    EXPECT_TRUE(g_variant_lookup(all, "ItemIsMenu", "b", &itemIsMenu) && itemIsMenu);
    menuPath = path ? path : "/MenuBar";
    g_variant_unref(all);
    g_variant_unref(properties);

    // b. Signed in and connected: the open icon and the open state's menu.
    ASSERT_TRUE(awaited(
        "the item to show the open icon (icon_g.png)",
        [&] { return showsIcon(item, "icon_g.png"); }, 30s));
    ASSERT_TRUE(
        awaited("the core to accept on 127.0.0.1:10802", [] { return accepts(kCorePort); }));
    Lines shown;
    EXPECT_TRUE(awaited("the open state's menu",
                        [&] { return (shown = menu(item)) == expectedMenu(true); }))
        << "the exported menu:\n"
        << joined(shown);
    EXPECT_TRUE(desktop->trayArea().empty()) << "the toolkit's icon is in the tray as well";
    EXPECT_EQ(gitKey("http.proxy"), "http://127.0.0.1:10802");

    // The watcher goes, as when the desktop's shell restarts: the toolkit's
    // icon takes the tray over. A new watcher gets the item back, but while
    // no host shows what it holds, the toolkit's icon stays.
    watcher.reset();
    EXPECT_TRUE(awaited("the toolkit's open icon in the tray host",
                        [&] { return desktop->trayIcon(scratch()) == IconLook::Open; }));
    watcher = std::make_unique<StatusNotifierWatcher>(busAddress(), /*host=*/false);
    ASSERT_TRUE(awaited("the item to register with the new watcher",
                        [&] { return !watcher->items().empty(); }));
    EXPECT_EQ(watcher->items().front().service, item.service);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(desktop->trayIcon(scratch()), IconLook::Open)
        << "the toolkit's icon left for a watcher without a host";
    watcher->addHost();
    EXPECT_TRUE(awaited("the toolkit's icon to leave the tray host",
                        [&] { return desktop->trayArea().empty(); }));

    // c. "Close" from the exported menu: the closed icon and menu, announced
    // to the host.
    const int iconsBefore = watcher->count("NewIcon");
    const int layoutsBefore = watcher->count("LayoutUpdated");
    ASSERT_TRUE(click(item, "Close"));
    EXPECT_TRUE(
        awaited("the closed icon (icon_d.png)", [&] { return showsIcon(item, "icon_d.png"); }));
    EXPECT_TRUE(awaited("the closed state's menu",
                        [&] { return (shown = menu(item)) == expectedMenu(false); }))
        << "the exported menu:\n"
        << joined(shown);
    EXPECT_GT(watcher->count("NewIcon"), iconsBefore);
    EXPECT_GT(watcher->count("LayoutUpdated"), layoutsBefore);
    EXPECT_TRUE(awaited("the core to stop", [&] { return processesRunning(core()).empty(); }));
    EXPECT_EQ(gitKey("http.proxy"), kUserGitProxy);

    // d. "Open" again, then "Exit" while connected: the client and its core
    // end, and git's and GNOME's proxy settings are the user's own again.
    ASSERT_TRUE(click(item, "Open"));
    ASSERT_TRUE(awaited(
        "the open icon again", [&] { return showsIcon(item, "icon_g.png"); }, 30s));
    ASSERT_TRUE(awaited("the core to accept again", [] { return accepts(kCorePort); }));
    EXPECT_EQ(gsetting("org.gnome.system.proxy", "mode"), "'manual'");
    ASSERT_TRUE(click(item, "Exit"));
    ASSERT_TRUE(awaited(
        "the client to end", [&] { return !client->running(); }, 15s));
    EXPECT_TRUE(awaited(
        "no copy of the core to run", [&] { return processesRunning(core()).empty(); }, 5s));
    EXPECT_FALSE(accepts(kCorePort));
    expectUserProxies("after Exit");
}

// A watcher that holds its name and never answers: the client comes up as
// without one, with the toolkit's icon, and its menu works.
TEST_F(TrayItemStory, AWatcherThatNeverAnswersLeavesTheTrayToTheToolkitsIcon) {
    watcher.reset();
    SilentBusName silentWatcher(busAddress(), "org.kde.StatusNotifierWatcher");
    startClient();
    ASSERT_TRUE(awaited(
        "the toolkit's open icon in the tray host",
        [&] { return desktop->trayIcon(scratch()) == IconLook::Open; }, 30s));
    EXPECT_GE(silentWatcher.dropped(), 1) << "the client never called the watcher";
    ASSERT_TRUE(openMenu("Status:Open"));
    ASSERT_TRUE(choose("Exit"));
    ASSERT_TRUE(awaited(
        "the client to end", [&] { return !client->running(); }, 15s));
    EXPECT_NE(clientOutput().find("TrayItem error=the watcher refused the item"),
              std::string::npos);
    expectUserProxies("after Exit");
}

// A desktop with no tray at all, as stock GNOME is: neither a
// StatusNotifierWatcher nor an XEmbed tray until the test brings one.
class NoTrayStory : public TrayItemStory {
protected:
    void SetUp() override {
        TrayItemStory::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        watcher.reset();
        desktop->stopTrayHost();
    }

    static constexpr const char* kWindowTitle = "Kestrix";

    // The labels and buttons of the client's shown windows titled Kestrix,
    // as "label TEXT" and "button TEXT" ("[off]" when greyed), in window
    // order; empty while no such window shows. The login window has the same
    // title: it shows until the client has signed in.
    Lines window() const {
        Lines lines;
        const std::vector<Accessible> all = tree();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].role != "frame" || all[i].name != kWindowTitle || !all[i].showing) {
                continue;
            }
            for (std::size_t j = i + 1; j < all.size() && all[j].depth > all[i].depth; ++j) {
                const Accessible& a = all[j];
                if (!a.showing || (a.role != "label" && a.role != "push button")) {
                    continue;
                }
                lines.push_back((a.role == "label" ? "label " : "button ") + a.name +
                                (a.enabled || a.role == "label" ? "" : " [off]"));
            }
        }
        return lines;
    }
    static bool has(const Lines& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Whether a line holds `text`, blanks aside: the window breaks long
    // lines, and the accessibility tree gives each break as a blank.
    static bool mentions(const Lines& lines, std::string text) {
        const auto unblanked = [](std::string line) {
            line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
            return line;
        };
        text = unblanked(text);
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return unblanked(line).find(text) != std::string::npos;
        });
    }
    // The window shows the status row `status` and the toggle `toggle`.
    ::testing::AssertionResult windowShows(const std::string& status, const std::string& toggle,
                                           std::chrono::milliseconds limit = 30s) {
        Lines shown;
        auto result = awaited(
            "the window to show \"" + status + "\" and the button \"" + toggle + "\"",
            [&] {
                shown = window();
                return has(shown, "label " + status) && has(shown, "button " + toggle);
            },
            limit);
        return result ? result : result << "; the window shows:\n" << joined(shown);
    }
    // Clicks the window's button labelled `label`.
    ::testing::AssertionResult press(const std::string& label) {
        for (const Accessible& a : tree()) {
            if (a.role == "push button" && a.name == label && a.showing && !a.extents.empty()) {
                desktop->click(a.extents.centreX(), a.extents.centreY());
                return ::testing::AssertionSuccess();
            }
        }
        return ::testing::AssertionFailure() << "no button \"" << label << "\" on screen";
    }
    ::testing::AssertionResult windowGone() {
        return awaited(
            "the window to go", [&] { return desktop->shownWindow(kWindowTitle).empty(); }, 10s);
    }
};

// No tray: a window shows the connection and drives it as the tray menu
// does. A tray that comes (a StatusNotifierItem host, or an XEmbed tray)
// takes the window's place; when it goes, the window is back, in the
// language chosen meanwhile. Its Exit puts the user's proxies back.
TEST_F(NoTrayStory, AWindowStandsInForTheTrayUntilATrayShowsTheIcon) {
    // How long each change took, for the record (docs/fault-matrix.md).
    auto since = std::chrono::steady_clock::now();
    const auto took = [&](const char* what) {
        const auto now = std::chrono::steady_clock::now();
        std::cout << what << " "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count()
                  << " ms" << std::endl;
    };
    startClient();

    // a. Signed in and connected, with nothing in a tray: the window shows
    // the state, the node, the menu's toggle and Exit, and how to get a tray.
    ASSERT_TRUE(awaited(
        "a window with the connection's state", [&] { return mentions(window(), "label Status:"); },
        30s));
    took("the window on screen after the client's start:");
    EXPECT_FALSE(desktop->shownWindow(kWindowTitle).empty());
    ASSERT_TRUE(windowShows("Status:Open", "Close"));
    ASSERT_TRUE(
        awaited("the core to accept on 127.0.0.1:10802", [] { return accepts(kCorePort); }));
    EXPECT_EQ(gitKey("http.proxy"), "http://127.0.0.1:10802");
    Lines shown = window();
    EXPECT_TRUE(has(shown, "label Node: Tokyo 1")) << joined(shown);
    EXPECT_TRUE(has(shown, "button Exit")) << joined(shown);
    EXPECT_TRUE(mentions(shown, "On GNOME, tray icons need the AppIndicator extension"))
        << joined(shown);

    // b. Its toggle is the menu's: Close, then Open.
    ASSERT_TRUE(press("Close"));
    ASSERT_TRUE(windowShows("Status:Close", "Open"));
    EXPECT_TRUE(awaited("the core to stop", [&] { return processesRunning(core()).empty(); }));
    EXPECT_EQ(gitKey("http.proxy"), kUserGitProxy);
    ASSERT_TRUE(press("Open"));
    ASSERT_TRUE(windowShows("Status:Open", "Close"));
    ASSERT_TRUE(awaited("the core to accept again", [] { return accepts(kCorePort); }));

    // c. A watcher with a host comes: its item takes over, the window goes.
    // Chinese is chosen from the item's menu.
    since = std::chrono::steady_clock::now();
    watcher = std::make_unique<StatusNotifierWatcher>(busAddress());
    StatusNotifierWatcher::Item item;
    ASSERT_TRUE(connectedItem(item));
    EXPECT_TRUE(windowGone());
    took("the window gone after the watcher's start:");
    ASSERT_TRUE(click(item, "中文"));
    ASSERT_TRUE(awaited("the language choice to be saved", [&] {
        return Json::parse(readFile(hidden() / "settings.json")).value("language", 0) == 2;
    }));

    // d. The watcher goes, and no tray is left: the window is back, in
    // Chinese.
    since = std::chrono::steady_clock::now();
    watcher.reset();
    ASSERT_TRUE(windowShows("当前状态:开启", "关闭"));
    took("the window back after the watcher's end:");
    shown = window();
    EXPECT_TRUE(has(shown, "button 退出")) << joined(shown);
    EXPECT_TRUE(mentions(shown, "在 GNOME 上，托盘图标需要 AppIndicator 扩展")) << joined(shown);

    // e. An XEmbed tray comes: the toolkit's icon sits in it, the window
    // goes.
    since = std::chrono::steady_clock::now();
    desktop->startTrayHost();
    EXPECT_TRUE(awaited("the toolkit's open icon in the tray host",
                        [&] { return desktop->trayIcon(scratch()) == IconLook::Open; }));
    EXPECT_TRUE(windowGone());
    took("the window gone after trayer's start:");

    // f. It goes too: the window is back, and its Exit ends the client and
    // puts git's and GNOME's proxy settings back.
    since = std::chrono::steady_clock::now();
    desktop->stopTrayHost();
    ASSERT_TRUE(windowShows("当前状态:开启", "关闭"));
    took("the window back after trayer's end:");
    since = std::chrono::steady_clock::now();
    ASSERT_TRUE(press("退出"));
    ASSERT_TRUE(awaited(
        "the client to end", [&] { return !client->running(); }, 15s));
    took("the client ended after the click on Exit:");
    EXPECT_TRUE(awaited(
        "no copy of the core to run", [&] { return processesRunning(core()).empty(); }, 5s));
    EXPECT_FALSE(accepts(kCorePort));
    expectUserProxies("after Exit in the window");
}

// How the desktop's notification service lets a notification down.
enum class NoticeService { NeverAnswers, Refuses };
const char* toString(NoticeService service) {
    return service == NoticeService::NeverAnswers ? "NeverAnswers" : "Refuses";
}
void PrintTo(NoticeService service, std::ostream* out) {
    *out << toString(service);
}

class TrayItemNotices : public TrayItemStory,
                        public ::testing::WithParamInterface<NoticeService> {};

// A notification that the desktop does not show holds up nothing: a choice
// made right after it is carried out within 200 ms, not after the bus's 25 s
// reply time-out. The user finds its text in the item's tooltip; the log
// says why.
TEST_P(TrayItemNotices, ANoticeTheDesktopDoesNotShowHoldsNothingUpAndWaitsInTheTooltip) {
    std::unique_ptr<SilentBusName> silent;
    std::unique_ptr<ChildProcess> refusing;
    const fs::path received = root.path() / "notices.out";
    if (GetParam() == NoticeService::NeverAnswers) {
        silent = std::make_unique<SilentBusName>(busAddress(), "org.freedesktop.Notifications");
    } else {
        refusing = std::make_unique<ChildProcess>(
            std::vector<std::string>{paths::notifications, "--refuse"}, desktop->environment(),
            received.string());
        ASSERT_TRUE(waitFor(
            [&] { return fs::exists(received) && readFile(received).find("ready\n") == 0; }, 10s))
            << "the notification stand-in did not start";
    }
    startClient();
    StatusNotifierWatcher::Item item;
    ASSERT_TRUE(connectedItem(item));

    // A copy, which notifies, and at once a switch of language: carried out
    // within 200 ms of the click, the click's own round trip included (a
    // client that waited for the service would take the bus's 25 s).
    ASSERT_TRUE(click(item, "Type:SOCKS5"));
    const auto chosen = std::chrono::steady_clock::now();
    ASSERT_TRUE(click(item, "中文"));
    Lines shown;
    const bool switched = waitFor(
        [&] {
            shown = menu(item);
            return !shown.empty() && shown.front() == "当前状态:开启 [off]";
        },
        scaled(200ms));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - chosen);
    std::cout << "the menu read in Chinese " << took.count() << " ms after the click" << std::endl;
    EXPECT_TRUE(switched) << "the menu was not in Chinese " << took.count()
                          << " ms after the click; the exported menu:\n"
                          << joined(shown);
    std::string copied;
    EXPECT_TRUE(awaited(
        "\"SOCKS5\" on the clipboard", [&] { return (copied = desktop->clipboard()) == "SOCKS5"; },
        10s))
        << "the clipboard holds \"" << copied << "\"";

    std::pair<std::string, std::string> tip;
    EXPECT_TRUE(awaited(
        "the notice in the item's tooltip",
        [&] {
            tip = toolTip(watcher->connection(), item);
            return tip == std::pair<std::string, std::string>{"Kestrix", "already copyed"};
        },
        scaled(10s)))
        << "the tooltip reads \"" << tip.first << "\" / \"" << tip.second << "\"";
    // The signal comes through the watcher's own loop, maybe after the answer.
    EXPECT_TRUE(awaited(
        "NewToolTip", [&] { return watcher->count("NewToolTip") > 0; }, 5s));
    const std::string output = clientOutput();
    EXPECT_NE(output.find("Toast.show error="), std::string::npos) << tail(output, 2000);
    EXPECT_NE(output.find("; message=already copyed"), std::string::npos) << tail(output, 2000);
    if (silent) {
        EXPECT_GE(silent->dropped(), 1) << "the notification never reached the service";
    } else {
        EXPECT_NE(readFile(received).find("\talready copyed\n"), std::string::npos)
            << readFile(received);
    }
}

INSTANTIATE_TEST_SUITE_P(Services, TrayItemNotices,
                         ::testing::Values(NoticeService::NeverAnswers, NoticeService::Refuses),
                         [](const ::testing::TestParamInfo<NoticeService>& info) {
                             return std::string(toString(info.param));
                         });

}  // namespace
}  // namespace kestrix::test
