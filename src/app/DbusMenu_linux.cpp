/*
 * Publishes a wx menu as a com.canonical.dbusmenu object on D-Bus, so that another process can
 * draw it and report clicks. rebuild() asks the builder for a new menu, records each item under an
 * id, and announces the result if it differs from the last one; a host opening the root triggers
 * it. Method calls arrive in onCall(), which answers from those records, while clicks go through
 * activate() to the menu's own handlers later in the event loop. The records point into the
 * current menu, so both are replaced together.
 */
#include "src/app/DbusMenu_linux.h"

#include <wx/app.h>
#include <wx/menu.h>

#include <algorithm>
#include <stdexcept>

#include "src/log/Log.h"

namespace kestrix {
namespace {

constexpr const char* kInterfaceName = "com.canonical.dbusmenu";

// GDBus checks calls against this description before onCall() sees them, so the argument types
// here and the format strings there have to change together. Replies are held to the out types as
// well.
constexpr const char* kInterface = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
  </interface>
</node>)xml";

// Parsed at the first call and kept for the life of the process, because the returned interface
// belongs to the node.
GDBusInterfaceInfo* interfaceInfo() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    return node->interfaces[0];
}

// "&s" lends a pointer into the array's own data; the copy into std::string lets callers release
// the array as soon as this returns.
std::vector<std::string> strings(GVariant* array) {
    std::vector<std::string> values;
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    const gchar* value = nullptr;
    while (g_variant_iter_next(&iter, "&s", &value)) {
        values.emplace_back(value);
    }
    return values;
}

std::vector<int> integers(GVariant* array) {
    std::vector<int> values;
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    gint32 value = 0;
    while (g_variant_iter_next(&iter, "i", &value)) {
        values.push_back(value);
    }
    return values;
}

// The builder is told the type at the start, so an empty vector still gives a valid empty "ai".
// The result is floating, for a "@ai" to take over.
GVariant* integerArray(const std::vector<int>& values) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("ai"));
    for (const int value : values) {
        g_variant_builder_add(&builder, "i", value);
    }
    return g_variant_builder_end(&builder);
}

// The properties a host reads for one toolkit item. Defaults ("standard"
// type, enabled, visible, no toggle) are left out, as the protocol allows.
GVariant* itemProperties(const wxMenuItem& item) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    if (item.IsSeparator()) {
        g_variant_builder_add(&builder, "{sv}", "type", g_variant_new_string("separator"));
        return g_variant_builder_end(&builder);
    }
    g_variant_builder_add(&builder, "{sv}", "label",
                          g_variant_new_string(DbusMenu::exportedLabel(item).c_str()));
    if (!item.IsEnabled()) {
        g_variant_builder_add(&builder, "{sv}", "enabled", g_variant_new_boolean(FALSE));
    }
    if (item.GetKind() == wxITEM_RADIO || item.GetKind() == wxITEM_CHECK) {
        g_variant_builder_add(
            &builder, "{sv}", "toggle-type",
            g_variant_new_string(item.GetKind() == wxITEM_RADIO ? "radio" : "checkmark"));
        // An unchecked item states 0 outright, since the protocol's default for toggle-state is
        // -1, neither on nor off.
        g_variant_builder_add(&builder, "{sv}", "toggle-state",
                              g_variant_new_int32(item.IsChecked() ? 1 : 0));
    }
    if (item.IsSubMenu()) {
        g_variant_builder_add(&builder, "{sv}", "children-display",
                              g_variant_new_string("submenu"));
    }
    return g_variant_builder_end(&builder);
}

GVariant* rootProperties() {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&builder);
}

}  // namespace

DbusMenu::DbusMenu(GDBusConnection* connection, const std::string& path, Builder build,
                   std::function<void()> afterActivation)
    : connection_(connection),
      path_(path),
      build_(std::move(build)),
      afterActivation_(std::move(afterActivation)) {
    static const GDBusInterfaceVTable vtable = {
        &DbusMenu::onCall, &DbusMenu::onGetProperty, nullptr, {}};
    GError* error = nullptr;
    // Registering comes before rebuild(), which announces the first layout at this path. If it
    // fails, the constructor throws and the destructor, which would unregister, does not run.
    registration_ = g_dbus_connection_register_object(connection_, path_.c_str(), interfaceInfo(),
                                                      &vtable, this, nullptr, &error);
    if (registration_ == 0) {
        const std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("cannot export the menu at " + path_ + ": " + message);
    }
    rebuild();
}

DbusMenu::~DbusMenu() {
    g_dbus_connection_unregister_object(connection_, registration_);
    clearEntries();
    if (exported_) {
        g_variant_unref(exported_);
    }
}

// Each record owns one reference to its properties, taken with g_variant_ref_sink; clearing the
// map alone would leak them. The item pointers are borrowed from the menu and need no release.
void DbusMenu::clearEntries() {
    for (auto& [id, entry] : entries_) {
        g_variant_unref(entry.properties);
    }
    entries_.clear();
}

std::string DbusMenu::exportedLabel(const wxMenuItem& item) {
    // The toolkit's label text has its mnemonic marks taken out and "&&"
    // turned into "&"; an underscore left in it must not become a mark.
    const std::string text = item.GetItemLabelText().utf8_string();
    // A host reads a single underscore as a mnemonic mark and a doubled one as plain text:
    // "node_1" is sent as "node__1".
    std::string label;
    for (const char c : text) {
        label += c;
        if (c == '_') {
            label += '_';
        }
    }
    return label;
}

// Walks one menu level and goes down into submenus. An item's key joins its parent's key, its
// toolkit id if that is stable, and its label: item 105 labelled Quit in a submenu keyed "/:Nodes"
// gets "/:Nodes/105:Quit". The key is looked up among those of the last build, so an unchanged
// item keeps the id a host already knows, while a changed label makes a new key and a new id.
void DbusMenu::addEntries(wxMenu* menu, int parent, const std::string& parentKey,
                          std::map<std::string, int>& keys) {
    for (wxMenuItem* item : menu->GetMenuItems()) {
        // Submenus and separators get ids of the toolkit's making, new at
        // every build: their place and label alone name them.
        const bool ownId = item->GetId() >= 0 && !item->IsSubMenu() && !item->IsSeparator();
        const std::string base = parentKey + "/" + (ownId ? std::to_string(item->GetId()) : "") +
                                 ":" + item->GetItemLabel().utf8_string();
        // Items alike in place and label (separators) are told apart by count.
        std::string key = base;
        // Three alike items with the base "/:Nodes" become "/:Nodes", "/:Nodes#2" and "/:Nodes#3".
        // Only this build's keys are tested, as a match in keys_ is how an item gets its former id
        // back.
        for (int n = 2; keys.count(key); ++n) {
            key = base + "#" + std::to_string(n);
        }
        const auto known = keys_.find(key);
        const int id = known != keys_.end() ? known->second : nextId_++;
        keys[key] = id;
        entries_[id] = {item, g_variant_ref_sink(itemProperties(*item)), {}};
        entries_.at(parent).children.push_back(id);
        if (item->IsSubMenu()) {
            addEntries(item->GetSubMenu(), id, key, keys);
        }
    }
}

bool DbusMenu::rebuild() {
    // The builder runs before anything is dropped, so if it throws, the old menu and its records
    // remain in use.
    std::shared_ptr<wxMenu> menu(build_());
    // The records go before the menu they point into. A click still queued by activate() holds its
    // own share of the old menu, so that tree can outlive this step.
    clearEntries();
    menu_ = std::move(menu);
    entries_[0] = {nullptr, g_variant_ref_sink(rootProperties()), {}};
    std::map<std::string, int> keys;
    addEntries(menu_.get(), 0, "", keys);
    // Keys of vanished items are dropped here and nextId_ only goes up, so an item that returns
    // later gets a new id, and an id once given up is not handed out again.
    keys_ = std::move(keys);

    // The whole tree, ids and properties included, is compared as one variant. The first build
    // counts as changed; a later one that gives the same tree sends no signal and keeps the
    // revision.
    GVariant* now = g_variant_ref_sink(layout(0, -1, {}));
    const bool changed = !exported_ || !g_variant_equal(now, exported_);
    if (exported_) {
        g_variant_unref(exported_);
    }
    exported_ = now;
    if (changed) {
        ++revision_;
        g_dbus_connection_emit_signal(connection_, nullptr, path_.c_str(), kInterfaceName,
                                      "LayoutUpdated", g_variant_new("(ui)", revision_, 0),
                                      nullptr);
    }
    return changed;
}

// Without names the result is the record's own variant, with names a new floating one that skips
// names the item lacks. Callers pass either to a "@" format, which refs the first and takes over
// the second, and must not unref it. An unknown id throws, so onCall() checks known() first.
GVariant* DbusMenu::properties(int id, const std::vector<std::string>& names) const {
    GVariant* all = entries_.at(id).properties;
    if (names.empty()) {
        return all;  // the caller's builder takes a reference of its own
    }
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    for (const std::string& name : names) {
        if (GVariant* value = g_variant_lookup_value(all, name.c_str(), nullptr)) {
            g_variant_builder_add(&builder, "{sv}", name.c_str(), value);
            g_variant_unref(value);
        }
    }
    return g_variant_builder_end(&builder);
}

// `depth` counts the levels below `id` to include, and a negative value means no limit: 0 gives
// the item alone, 1 adds its children with empty child lists, since they are called with 0. Each
// nested variant is floating and is taken over by its parent's builder.
GVariant* DbusMenu::layout(int id, int depth, const std::vector<std::string>& names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (depth != 0) {
        for (const int child : entries_.at(id).children) {
            g_variant_builder_add(&children, "v", layout(child, depth < 0 ? -1 : depth - 1, names));
        }
    }
    return g_variant_new("(i@a{sv}av)", id, properties(id, names), &children);
}

// Queues a click and returns at once; true means queued, not handled. The root, unknown ids,
// separators, submenus and disabled items are turned down here, whatever the host sent.
bool DbusMenu::activate(int id) {
    if (id <= 0 || !known(id)) {
        return false;
    }
    wxMenuItem* item = entries_.at(id).item;
    if (item->IsSeparator() || item->IsSubMenu() || !item->IsEnabled()) {
        return false;
    }
    // The handler runs after the bus has had its answer: it may take long
    // (a node refresh pings) or end the application.
    wxMenu* holder = item->GetMenu();
    const int itemId = item->GetId();
    const int checked = item->IsCheckable() ? 1 : -1;
    const std::weak_ptr<bool> alive = alive_;
    // `menu` keeps the tree that owns `holder` alive even if a rebuild replaces menu_ before this
    // runs; `alive` tells whether this object still exists. The item's id and state were read
    // beforehand, so the item is not touched here.
    wxTheApp->CallAfter([this, alive, menu = menu_, holder, itemId, checked] {
        if (alive.expired()) {
            return;  // the handlers' owner has gone with this object
        }
        holder->SendEvent(itemId, checked);
        // Tested again because the handler itself may have destroyed this object.
        if (!alive.expired() && afterActivation_) {
            afterActivation_();
        }
    });
    return true;
}

// Each branch has to answer the invocation exactly once, on its error paths too, or the caller
// waits until it times out. Variants fetched with "@" are owned here and have to be released;
// strings fetched with "&s" are only borrowed.
void DbusMenu::onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<DbusMenu*>(data);
    const std::string name = method;
    const auto unknownId = [&](int id) {
        g_dbus_method_invocation_return_dbus_error(invocation,
                                                   "org.freedesktop.DBus.Error.InvalidArgs",
                                                   ("no menu item " + std::to_string(id)).c_str());
    };
    if (name == "GetLayout") {
        gint32 parent = 0, depth = -1;
        GVariant* names = nullptr;
        g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
        const auto wanted = strings(names);
        g_variant_unref(names);
        if (!self->known(parent)) {
            unknownId(parent);
            return;
        }
        g_dbus_method_invocation_return_value(
            invocation,
            g_variant_new("(u@(ia{sv}av))", self->revision_, self->layout(parent, depth, wanted)));
    } else if (name == "GetGroupProperties") {
        GVariant* ids = nullptr;
        GVariant* names = nullptr;
        g_variant_get(parameters, "(@ai@as)", &ids, &names);
        std::vector<int> wanted = integers(ids);
        const auto wantedNames = strings(names);
        g_variant_unref(ids);
        g_variant_unref(names);
        // An empty id list asks for all items, the root among them. Unknown ids are left out of
        // the answer rather than failing it.
        if (wanted.empty()) {
            for (const auto& [id, entry] : self->entries_) {
                wanted.push_back(id);
            }
        }
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ia{sv})"));
        for (const int id : wanted) {
            if (self->known(id)) {
                g_variant_builder_add(&builder, "(i@a{sv})", id, self->properties(id, wantedNames));
            }
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &builder));
    } else if (name == "GetProperty") {
        gint32 id = 0;
        const gchar* property = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &property);
        if (!self->known(id)) {
            unknownId(id);
            return;
        }
        GVariant* value = g_variant_lookup_value(self->entries_.at(id).properties, property, nullptr);
        if (!value) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                ("menu item " + std::to_string(id) + " has no " + property).c_str());
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
    } else if (name == "Event") {
        gint32 id = 0;
        const gchar* event = nullptr;
        g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
        if (!self->known(id)) {
            unknownId(id);
            return;
        }
        // Event returns nothing, so nullptr is the whole reply. It goes out before the activation,
        // and event kinds other than "clicked" are acknowledged without effect.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (std::string(event) == "clicked") {
            self->activate(id);
        }
    } else if (name == "EventGroup") {
        GVariant* events = nullptr;
        g_variant_get(parameters, "(@a(isvu))", &events);
        // One unknown id does not stop the others: with a known 3 and an unknown 9 both clicked,
        // the reply lists 9 and item 3 is still activated.
        std::vector<int> errors;
        std::vector<int> clicked;
        GVariantIter iter;
        g_variant_iter_init(&iter, events);
        gint32 id = 0;
        const gchar* event = nullptr;
        while (g_variant_iter_next(&iter, "(i&svu)", &id, &event, nullptr, nullptr)) {
            if (!self->known(id)) {
                errors.push_back(id);
            } else if (std::string(event) == "clicked") {
                clicked.push_back(id);
            }
        }
        g_variant_unref(events);
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(@ai)", integerArray(errors)));
        for (const int each : clicked) {
            self->activate(each);
        }
    } else if (name == "AboutToShow") {
        gint32 id = 0;
        g_variant_get(parameters, "(i)", &id);
        // The whole menu is built at once, so only the root's opening asks
        // for a fresh one; a submenu opens with what the root's gave.
        const bool changed = id == 0 && self->rebuild();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", changed));
    } else if (name == "AboutToShowGroup") {
        GVariant* ids = nullptr;
        g_variant_get(parameters, "(@ai)", &ids);
        const std::vector<int> wanted = integers(ids);
        g_variant_unref(ids);
        std::vector<int> errors;
        // Ids are judged before the rebuild, against the menu as it stood when the host asked.
        std::copy_if(wanted.begin(), wanted.end(), std::back_inserter(errors),
                     [&](int id) { return !self->known(id); });
        const bool root = std::find(wanted.begin(), wanted.end(), 0) != wanted.end();
        const bool changed = root && self->rebuild();
        g_dbus_method_invocation_return_value(
            invocation,
            g_variant_new("(@ai@ai)",
                          integerArray(changed ? std::vector<int>{0} : std::vector<int>{}),
                          integerArray(errors)));
    } else {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
    }
}

// GDBus refuses properties that the interface description lacks before calling this, so the last
// one declared there needs no test. The returned value is floating, for GDBus to take over.
GVariant* DbusMenu::onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* name, GError**, gpointer) {
    const std::string property = name;
    if (property == "Version") {
        return g_variant_new_uint32(3);
    }
    if (property == "TextDirection") {
        return g_variant_new_string("ltr");
    }
    if (property == "Status") {
        return g_variant_new_string("normal");
    }
    return g_variant_new_strv(nullptr, 0);  // IconThemePath
}

}  // namespace kestrix
