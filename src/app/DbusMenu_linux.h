#pragma once

// A toolkit menu exported on the session bus in the form that tray hosts
// read (the com.canonical.dbusmenu interface): items, labels, enabled and
// radio states, separators and submenus as the menu has them, with ids of
// our own (the toolkit's ids repeat across submenus). An item keeps its id
// across rebuilds while it stays in the same submenu with the same toolkit id
// and label, so a host that clicks with an id from an older layout reaches
// the same item or is refused, never another one. An activated item is run through the
// handlers bound on the menu that holds it, as a click in the toolkit's own
// popup would.
//
// Threads: UI thread only; calls from the bus arrive on the toolkit's main
// loop.

#include <gio/gio.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class wxMenu;
class wxMenuItem;

namespace kestrix {

class DbusMenu {
public:
    using Builder = std::function<wxMenu*()>;

    // Exports the menu at `path` on `connection`; throws std::runtime_error
    // when the path cannot be registered. `afterActivation` runs once an
    // activated item's handler has returned.
    DbusMenu(GDBusConnection* connection, const std::string& path, Builder build,
             std::function<void()> afterActivation);
    ~DbusMenu();
    DbusMenu(const DbusMenu&) = delete;
    DbusMenu& operator=(const DbusMenu&) = delete;

    // Builds the menu anew; when its layout differs from the exported one,
    // the revision goes up and hosts are told. Returns whether it differed.
    bool rebuild();

    // One exported entry, for the label rules: the dbusmenu label of a
    // toolkit label ("&&" is a literal "&", "_" marks a mnemonic there).
    static std::string exportedLabel(const wxMenuItem& item);

private:
    struct Entry {
        wxMenuItem* item = nullptr;      // none for the root
        GVariant* properties = nullptr;  // a{sv}, owned
        std::vector<int> children;
    };

    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                       gpointer self);
    static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError**, gpointer);

    // Adds the items of `menu` under entry `parent`, whose key is
    // `parentKey`; `keys` collects each item's key and id.
    void addEntries(wxMenu* menu, int parent, const std::string& parentKey,
                    std::map<std::string, int>& keys);
    GVariant* layout(int id, int depth, const std::vector<std::string>& names) const;
    GVariant* properties(int id, const std::vector<std::string>& names) const;
    bool known(int id) const { return entries_.count(id) > 0; }
    // Runs entry `id` if it is an enabled plain item; false when it is not.
    bool activate(int id);
    void clearEntries();

    GDBusConnection* connection_;
    std::string path_;
    Builder build_;
    std::function<void()> afterActivation_;
    guint registration_ = 0;
    guint32 revision_ = 0;
    std::shared_ptr<wxMenu> menu_;
    std::map<int, Entry> entries_;  // by id; 0 is the root
    // Each item's id by its place and label ("/2:Nodes/3:Osaka"), as last
    // exported, and the next id never given.
    std::map<std::string, int> keys_;
    int nextId_ = 1;
    GVariant* exported_ = nullptr;  // the whole layout last exported, owned
    // Lets an activation queued on the main loop see whether this object
    // still exists.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kestrix
