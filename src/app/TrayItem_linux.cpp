// The StatusNotifierItem side of the tray on Linux, spoken directly through
// GIO's D-Bus: the item at /StatusNotifierItem under a name of its own
// ("org.kde.StatusNotifierItem-PID-N", which is what watchers expect), its
// menu at /MenuBar, and a watch on org.kde.StatusNotifierWatcher that
// registers the item whenever a watcher comes and gives the tray back to the
// toolkit's icon when it goes. The item is in use (and the toolkit's icon
// away) only while its watcher says a tray host is there to show it
// (IsStatusNotifierHostRegistered, followed through the watcher's signals):
// a watcher without a host shows nothing.
//
// Every call to another program (the bus daemon, the watcher) is made
// without waiting, its answer taken on the main loop within kCallTimeoutMs;
// a watcher that holds its name but never answers leaves the tray to the
// toolkit's icon after kDecideWithinMs.
//
// The item says it is only a menu (ItemIsMenu), so hosts open the menu on
// either button; a host that asks for Activate or ContextMenu anyway gets
// "unknown method", which hosts take as "show the menu".

#include <gio/gio.h>
#include <unistd.h>
#include <wx/image.h>

#include <atomic>
#include <stdexcept>

#include "src/app/DbusMenu_linux.h"
#include "src/app/TrayItem.h"
#include "src/log/Log.h"

namespace kestrix {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr int kCallTimeoutMs = 2000;
// The longest time a new item keeps the owner from showing its own icon.
constexpr guint kDecideWithinMs = 2500;

constexpr const char* kInterface = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg type="i" name="x" direction="in"/><arg type="i" name="y" direction="in"/>
    </method>
    <method name="Activate">
      <arg type="i" name="x" direction="in"/><arg type="i" name="y" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg type="i" name="x" direction="in"/><arg type="i" name="y" direction="in"/>
    </method>
    <method name="Scroll">
      <arg type="i" name="delta" direction="in"/><arg type="s" name="orientation" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s" name="status"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* interfaceInfo() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    return node->interfaces[0];
}

GVariant* emptyPixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// One picture as the protocol carries it: width, height and ARGB32 pixels
// in network byte order.
GVariant* pixmapOf(const wxImage& picture) {
    const int width = picture.GetWidth();
    const int height = picture.GetHeight();
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            bytes += static_cast<char>(picture.HasAlpha() ? picture.GetAlpha(x, y) : 255);
            bytes += static_cast<char>(picture.GetRed(x, y));
            bytes += static_cast<char>(picture.GetGreen(x, y));
            bytes += static_cast<char>(picture.GetBlue(x, y));
        }
    }
    GVariant* pixels =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
    GVariant* one = g_variant_new("(ii@ay)", width, height, pixels);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

std::string errorText(GError* error) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

class StatusNotifierItem final : public TrayItem {
public:
    StatusNotifierItem(std::string title, Owner owner)
        : title_(std::move(title)), owner_(std::move(owner)) {
        static std::atomic<int> count{0};
        busName_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                   std::to_string(++count);
        pixmap_ = g_variant_ref_sink(emptyPixmaps());
    }

    // Asks for the session bus; the rest follows on the main loop (onBus).
    // The owner hears nothing from here: it asks deciding() once this
    // returns.
    void start() {
        deadline_ = g_timeout_add(kDecideWithinMs, &StatusNotifierItem::onDeadline, this);
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, &StatusNotifierItem::onBus, guard());
    }

    ~StatusNotifierItem() override {
        if (deadline_) {
            g_source_remove(deadline_);
        }
        if (!connection_) {
            g_variant_unref(pixmap_);
            return;  // the bus has not answered; its answer finds the item gone
        }
        if (watch_) {
            g_bus_unwatch_name(watch_);
        }
        if (hostSignals_) {
            g_dbus_connection_signal_unsubscribe(connection_, hostSignals_);
        }
        menu_.reset();
        if (registration_) {
            g_dbus_connection_unregister_object(connection_, registration_);
        }
        // Dropping the name is what tells the watcher that the item is gone.
        if (nameRequested_) {
            g_dbus_connection_call(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "ReleaseName",
                                   g_variant_new("(s)", busName_.c_str()), nullptr,
                                   G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
            // Waits for the message to be written out, not for an answer.
            g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
        }
        g_variant_unref(pixmap_);
        g_object_unref(connection_);
    }

    bool inUse() const override { return !registeredWith_.empty() && hostPresent_; }
    bool deciding() const override { return deciding_; }

    void setIcon(const wxImage& picture) override {
        g_variant_unref(pixmap_);
        pixmap_ = g_variant_ref_sink(pixmapOf(picture));
        emit("NewIcon");
    }

    void setToolTip(const std::string& title, const std::string& notice) override {
        if (title != toolTipTitle_ || notice != notice_) {
            toolTipTitle_ = title;
            notice_ = notice;
            emit("NewToolTip");
        }
    }

    void menuChanged() override {
        if (menu_) {
            menu_->rebuild();
        }
    }

private:
    // What an asynchronous call takes along: the item, for as long as it
    // exists, and the watcher that the call went to.
    struct Call {
        std::weak_ptr<bool> alive;
        StatusNotifierItem* self;
        std::string watcher;
        unsigned question = 0;  // hostQuestion_ when asked

        StatusNotifierItem* item() const { return alive.expired() ? nullptr : self; }
    };
    Call* guard(std::string watcher = {}, unsigned question = 0) {
        return new Call{alive_, this, std::move(watcher), question};
    }

    void emit(const char* signal) {
        if (connection_) {
            g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, kItemInterface, signal,
                                          nullptr, nullptr);
        }
    }

    // Ends the first decision, and tells the owner when it ends or when the
    // item's use has changed since the owner last heard.
    void settle() {
        const bool now = inUse();
        if (!deciding_ && now == toldInUse_) {
            return;
        }
        deciding_ = false;
        if (deadline_) {
            g_source_remove(deadline_);
            deadline_ = 0;
        }
        toldInUse_ = now;
        if (owner_.inUseChanged) {
            owner_.inUseChanged(now);
        }
    }

    static gboolean onDeadline(gpointer data) {
        auto* self = static_cast<StatusNotifierItem*>(data);
        self->deadline_ = 0;
        LOG_INFO("TrayItem: no watcher has answered yet, the toolkit's tray icon meanwhile");
        self->settle();
        return G_SOURCE_REMOVE;
    }

    static void onBus(GObject*, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        GDBusConnection* connection = g_bus_get_finish(result, &error);
        StatusNotifierItem* self = call->item();
        if (!self) {
            g_clear_error(&error);
            if (connection) {
                g_object_unref(connection);
            }
            return;
        }
        if (!connection) {
            LOG_INFO("TrayItem: no session bus, the toolkit's tray icon only: " + errorText(error));
            self->settle();
            return;
        }
        self->connection_ = connection;
        try {
            self->exportObjects();
        } catch (const std::exception& e) {
            LOG_ERROR(std::string("TrayItem error=") + e.what());
            self->settle();
            return;
        }
        // The name is owned before any watcher hears of it: a watcher checks
        // that the name it is given exists.
        self->nameRequested_ = true;
        g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "RequestName",
                               g_variant_new("(su)", self->busName_.c_str(), 4u /* do not queue */),
                               G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                               nullptr, &StatusNotifierItem::onNameOwned, self->guard());
    }

    // The item at kItemPath and its menu; throws when the bus refuses.
    void exportObjects() {
        static const GDBusInterfaceVTable vtable = {
            &StatusNotifierItem::onCall, &StatusNotifierItem::onGetProperty, nullptr, {}};
        GError* error = nullptr;
        registration_ = g_dbus_connection_register_object(connection_, kItemPath, interfaceInfo(),
                                                          &vtable, this, nullptr, &error);
        if (registration_ == 0) {
            throw std::runtime_error("cannot export the tray item: " + errorText(error));
        }
        menu_ = std::make_unique<DbusMenu>(connection_, kMenuPath, owner_.buildMenu,
                                           [this] { menu_->rebuild(); });
    }

    static void onNameOwned(GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        StatusNotifierItem* self = call->item();
        if (!reply) {
            const std::string problem = errorText(error);
            if (self) {
                LOG_ERROR("TrayItem error=cannot own " + self->busName_ + ": " + problem);
                self->settle();
            }
            return;
        }
        g_variant_unref(reply);
        if (!self) {
            return;
        }
        // A watcher that runs now or comes later is registered with as the
        // watch reports it: the watch starts with one of the two reports.
        self->hostSignals_ = g_dbus_connection_signal_subscribe(
            self->connection_, nullptr, kWatcherName, nullptr, kWatcherPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &StatusNotifierItem::onWatcherSignal, self, nullptr);
        self->watch_ = g_bus_watch_name_on_connection(
            self->connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
            &StatusNotifierItem::onWatcherAppeared, &StatusNotifierItem::onWatcherVanished, self,
            nullptr);
    }

    static void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar* owner,
                                  gpointer data) {
        auto* self = static_cast<StatusNotifierItem*>(data);
        self->watcher_ = owner;
        if (self->watcher_ == self->registeredWith_) {
            return;
        }
        g_dbus_connection_call(
            self->connection_, owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
            g_variant_new("(s)", self->busName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
            kCallTimeoutMs, nullptr, &StatusNotifierItem::onRegistered, self->guard(owner));
    }

    static void onWatcherVanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<StatusNotifierItem*>(data);
        self->watcher_.clear();
        self->registeredWith_.clear();
        self->hostPresent_ = false;
        ++self->hostQuestion_;  // an answer still under way is from the old one
        self->settle();
    }

    static void onRegistered(GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        StatusNotifierItem* self = call->item();
        if (!reply) {
            LOG_ERROR("TrayItem error=the watcher refused the item: " + errorText(error));
            if (self && call->watcher == self->watcher_) {
                self->settle();
            }
            return;
        }
        g_variant_unref(reply);
        // Registered with a watcher that has gone since: the next one is
        // registered with when it comes.
        if (self && call->watcher == self->watcher_) {
            self->registeredWith_ = call->watcher;
            self->askForHost();
        }
    }

    // Asks the watcher registered with for IsStatusNotifierHostRegistered;
    // the newest question's answer counts, and no answer counts as no.
    void askForHost() {
        ++hostQuestion_;
        g_dbus_connection_call(
            connection_, registeredWith_.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties",
            "Get", g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
            &StatusNotifierItem::onHostAnswer, guard(registeredWith_, hostQuestion_));
    }

    static void onHostAnswer(GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        bool registered = false;
        if (reply) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            registered =
                g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
            g_variant_unref(value);
            g_variant_unref(reply);
        } else {
            LOG_INFO("TrayItem: the watcher did not say whether a host runs: " + errorText(error));
        }
        StatusNotifierItem* self = call->item();
        if (!self || call->question != self->hostQuestion_) {
            return;
        }
        self->hostPresent_ = registered;
        self->settle();
    }

    // A host that comes or goes: the watcher is asked again.
    static void onWatcherSignal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                const gchar* signal, GVariant*, gpointer data) {
        auto* self = static_cast<StatusNotifierItem*>(data);
        const std::string name = signal;
        if ((name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered") &&
            sender && self->registeredWith_ == sender) {
            self->askForHost();
        }
    }

    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                       gpointer) {
        const std::string name = method;
        if (name == "SecondaryActivate" || name == "Scroll") {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        // Activate and ContextMenu: the item is its menu, which the host
        // shows itself.
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", "the item has only its menu");
    }

    static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError**, gpointer data) {
        const auto* self = static_cast<StatusNotifierItem*>(data);
        const std::string name = property;
        if (name == "Category") {
            return g_variant_new_string("ApplicationStatus");
        }
        if (name == "Id") {
            return g_variant_new_string("kestrix-client");
        }
        if (name == "Title") {
            return g_variant_new_string(self->title_.c_str());
        }
        if (name == "Status") {
            return g_variant_new_string("Active");
        }
        if (name == "WindowId") {
            return g_variant_new_int32(0);
        }
        if (name == "IconPixmap") {
            return g_variant_ref(self->pixmap_);
        }
        if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
            return emptyPixmaps();
        }
        if (name == "ToolTip") {
            const std::string& title =
                self->toolTipTitle_.empty() ? self->title_ : self->toolTipTitle_;
            return g_variant_new("(s@a(iiay)ss)", "", emptyPixmaps(), title.c_str(),
                                 self->notice_.c_str());
        }
        if (name == "ItemIsMenu") {
            return g_variant_new_boolean(TRUE);
        }
        if (name == "Menu") {
            return g_variant_new_object_path(kMenuPath);
        }
        return g_variant_new_string("");  // the icon names and the theme path
    }

    GDBusConnection* connection_ = nullptr;  // owned, once the bus has answered
    std::string title_;
    // The tooltip's first line when it is not the title, and the line below.
    std::string toolTipTitle_;
    Owner owner_;
    std::string busName_;
    bool nameRequested_ = false;
    guint registration_ = 0;
    guint watch_ = 0;
    guint hostSignals_ = 0;
    guint deadline_ = 0;  // the source that ends the first decision
    std::unique_ptr<DbusMenu> menu_;
    GVariant* pixmap_ = nullptr;  // a(iiay), owned
    std::string notice_;
    std::string watcher_;         // the watcher's unique name while one runs
    std::string registeredWith_;  // the watcher's unique name while registered
    bool hostPresent_ = false;    // whether that watcher has a host
    unsigned hostQuestion_ = 0;   // the newest question about the host
    bool deciding_ = true;
    bool toldInUse_ = false;  // what the owner heard last
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<TrayItem> TrayItem::create(const std::string& title, Owner owner) {
    auto item = std::make_unique<StatusNotifierItem>(title, std::move(owner));
    item->start();
    return item;
}

}  // namespace kestrix
