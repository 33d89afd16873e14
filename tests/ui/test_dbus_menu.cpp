// The tray's exported menu (com.canonical.dbusmenu) in this process, on a
// session bus of the test's own, read and clicked as a tray host does: what
// it lists for a toolkit menu, which handler a click runs when toolkit ids
// repeat across submenus, and when hosts are told that it changed.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/menu.h>

#include "src/app/DbusMenu_linux.h"
#include "tests/support/Processes.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TempHome.h"
#include "tests/ui/WxTest.h"

namespace kestrix {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using test::pumpUntil;

constexpr const char* kPath = "/MenuBar";
constexpr const char* kInterface = "com.canonical.dbusmenu";

// What the toolkit menu shows, and what its handlers did.
struct MenuState {
    std::string current = "Tokyo";
    bool exitEnabled = true;
    bool withLab = true;
    std::vector<std::string> ran;
};

// A toolkit menu in the tray's manner: handlers bound on the menu that holds
// the item, the id 2 both in the main menu and in a submenu, a literal "&"
// and an underscore in a label, disabled, radio and check items.
wxMenu* buildMenu(MenuState& state) {
    auto* menu = new wxMenu;
    menu->Append(1, "Status:Open")->Enable(false);
    if (state.withLab) {
        menu->Append(2, "R&&D_Lab");
        menu->Bind(
            wxEVT_MENU,
            [&state](wxCommandEvent& e) {
                state.ran.push_back("main:" + std::to_string(e.GetId()));
            },
            2);
    }
    menu->AppendSeparator();
    auto* nodes = new wxMenu;
    int id = 2;
    for (const char* name : {"Tokyo", "Osaka"}) {
        if (id > 2) {
            nodes->AppendSeparator();
        }
        const bool current = state.current == name;
        wxMenuItem* item =
            nodes->Append(id, name, wxString(), current ? wxITEM_RADIO : wxITEM_NORMAL);
        if (current) {
            item->Check(true);
        }
        nodes->Bind(
            wxEVT_MENU,
            [&state, name](wxCommandEvent& e) {
                state.ran.push_back("nodes:" + std::to_string(e.GetId()));
                state.current = name;
            },
            id);
        ++id;
    }
    menu->AppendSubMenu(nodes, "Nodes");
    menu->AppendCheckItem(9, "Auto")->Check(true);
    menu->Append(5, "Exit")->Enable(state.exitEnabled);
    menu->Bind(
        wxEVT_MENU, [&state](wxCommandEvent&) { state.ran.push_back("main:5"); }, 5);
    return menu;
}

// The layout as lines: raw labels, " >" for a submenu, " [off]" when
// disabled, " (*)"/" ( )" for radio and " [x]"/" [ ]" for check items.
void describe(GVariant* node, int depth, Lines& lines, std::map<std::string, int>& ids) {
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
            ids[label] = id;
            line += label;
            line += display ? " >" : "";
            line += enabled ? "" : " [off]";
            if (toggle) {
                const bool radio = std::string(toggle) == "radio";
                line += state == 1 ? (radio ? " (*)" : " [x]") : (radio ? " ( )" : " [ ]");
            }
        }
        lines.push_back(line);
    }
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* child = g_variant_get_child_value(children, i);
        GVariant* inner = g_variant_get_variant(child);
        describe(inner, depth + 1, lines, ids);
        g_variant_unref(inner);
        g_variant_unref(child);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
}

class DbusMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(dir.path().c_str(), 0700);
        const fs::path socket = dir.path() / "bus";
        ASSERT_NO_THROW(bus = test::startSessionBus(socket, dir.path() / "bus.log"));
        const std::string address = "unix:path=" + socket.string();
        for (GDBusConnection** end : {&owner, &host}) {
            GError* error = nullptr;
            *end = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            const std::string why = error ? error->message : "";
            g_clear_error(&error);
            ASSERT_TRUE(*end) << "cannot connect to the test's bus: " << why;
        }
        g_dbus_connection_signal_subscribe(
            host, nullptr, kInterface, "LayoutUpdated", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               gpointer count) { ++*static_cast<int*>(count); },
            &layoutSignals, nullptr);
        menu = std::make_unique<DbusMenu>(
            owner, kPath, [this] { return buildMenu(state); }, [this] { menu->rebuild(); });
    }

    void TearDown() override {
        menu.reset();
        for (GDBusConnection* end : {owner, host}) {
            if (end) {
                g_dbus_connection_close_sync(end, nullptr, nullptr);
                g_object_unref(end);
            }
        }
    }

    // A method call from the host's side, answered while the toolkit's loop
    // runs; null on an error reply.
    GVariant* ask(const char* method, GVariant* parameters) {
        struct Answer {
            bool done = false;
            GVariant* value = nullptr;
        } answer;
        g_dbus_connection_call(
            host, g_dbus_connection_get_unique_name(owner), kPath, kInterface, method, parameters,
            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* answer = static_cast<Answer*>(data);
                answer->value =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                answer->done = true;
            },
            &answer);
        EXPECT_TRUE(pumpUntil([&] { return answer.done; }));
        return answer.value;
    }

    // The exported layout, its revision and the ids of its labels.
    Lines layout(guint32* revision = nullptr) {
        GVariant* reply =
            ask("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        if (!reply) {
            return {"<no layout>"};
        }
        GVariant* root = nullptr;
        guint32 number = 0;
        g_variant_get(reply, "(u@(ia{sv}av))", &number, &root);
        if (revision) {
            *revision = number;
        }
        Lines lines;
        ids.clear();
        describe(root, -1, lines, ids);
        g_variant_unref(root);
        g_variant_unref(reply);
        return lines;
    }

    bool click(int id) {
        GVariant* reply =
            ask("Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        if (reply) {
            g_variant_unref(reply);
        }
        return reply != nullptr;
    }

    // The root's AboutToShow, as a host sends it when the menu opens: whether
    // the host must fetch the layout again.
    bool aboutToShow() {
        GVariant* reply = ask("AboutToShow", g_variant_new("(i)", 0));
        gboolean needUpdate = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &needUpdate);
            g_variant_unref(reply);
        }
        return needUpdate;
    }

    test::TempDir dir;
    std::unique_ptr<test::ChildProcess> bus;
    GDBusConnection* owner = nullptr;
    GDBusConnection* host = nullptr;
    MenuState state;
    std::unique_ptr<DbusMenu> menu;
    std::map<std::string, int> ids;
    int layoutSignals = 0;
};

TEST_F(DbusMenuTest, ExportsTheToolkitMenusItemsStatesAndSubmenus) {
    const Lines expected{"Status:Open [off]", "R&D__Lab", "---", "Nodes >", "  Tokyo (*)", "  ---",
                         "  Osaka",           "Auto [x]", "Exit"};
    EXPECT_EQ(layout(), expected);
}

TEST_F(DbusMenuTest, ClickRunsTheHandlerOfTheMenuHoldingTheItemAndTheMenuFollows) {
    layout();
    // The toolkit id 2 is both the main menu's "R&D_Lab" and the submenu's
    // "Tokyo"; disabled items and submenus run nothing.
    const struct {
        const char* label;
        std::vector<std::string> ran;
    } cases[] = {
        {"R&D__Lab", {"main:2"}},
        {"Tokyo", {"nodes:2"}},
        {"Status:Open", {}},
        {"Nodes", {}},
    };
    for (const auto& row : cases) {
        state.ran.clear();
        ASSERT_TRUE(ids.count(row.label)) << row.label;
        EXPECT_TRUE(click(ids[row.label])) << row.label;
        test::pumpFor(100ms);
        EXPECT_EQ(state.ran, row.ran) << row.label;
    }
    EXPECT_FALSE(click(999)) << "an id the menu does not have is refused";

    // A handler that changes the state: the exported menu follows without
    // the host asking, and the host is told.
    const int before = layoutSignals;
    state.ran.clear();
    ASSERT_TRUE(click(ids["Osaka"]));
    ASSERT_TRUE(pumpUntil([&] { return layoutSignals > before; }));
    EXPECT_EQ(state.ran, Lines{"nodes:3"});
    const Lines now = layout();
    EXPECT_NE(std::find(now.begin(), now.end(), "  Osaka (*)"), now.end());
    EXPECT_NE(std::find(now.begin(), now.end(), "  Tokyo"), now.end());
}

TEST_F(DbusMenuTest, RevisionRisesAndHostsAreToldOnlyWhenTheMenuChanges) {
    guint32 first = 0, second = 0;
    layout(&first);
    test::pumpFor(100ms);
    const int before = layoutSignals;

    EXPECT_FALSE(menu->rebuild()) << "the same state gives the same layout";
    EXPECT_FALSE(aboutToShow()) << "the same state needs no update";
    test::pumpFor(100ms);
    EXPECT_EQ(layoutSignals, before);

    state.exitEnabled = false;  // changed behind the menu's back
    EXPECT_TRUE(aboutToShow()) << "a changed state needs an update";
    EXPECT_EQ(layout(&second).back(), "Exit [off]");
    EXPECT_GT(second, first);
    EXPECT_TRUE(pumpUntil([&] { return layoutSignals > before; }));
}

TEST_F(DbusMenuTest, ClickWithAnIdFromAnOlderLayoutReachesTheSameItemOrNone) {
    layout();
    const std::map<std::string, int> before = ids;
    // An item goes before the host has read the new layout: the items after
    // it move up, and the host still clicks with the ids it had.
    state.withLab = false;
    ASSERT_TRUE(menu->rebuild());
    const struct {
        const char* label;
        bool accepted;
        std::vector<std::string> ran;
    } cases[] = {
        {"Exit", true, {"main:5"}},
        {"Osaka", true, {"nodes:3"}},
        {"R&D__Lab", false, {}},
    };
    for (const auto& row : cases) {
        state.ran.clear();
        EXPECT_EQ(click(before.at(row.label)), row.accepted) << row.label;
        test::pumpFor(100ms);
        EXPECT_EQ(state.ran, row.ran) << row.label;
    }
}

}  // namespace
}  // namespace kestrix
