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
    StatusNotifierItem(GDBusConnection* connection, std::string title, Owner owner)
        : connection_(connection), title_(std::move(title)), owner_(std::move(owner)) {
        static std::atomic<int> count{0};
        busName_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                   std::to_string(++count);
        pixmap_ = g_variant_ref_sink(emptyPixmaps());
    }

    // Exports the item and its menu, owns the name and registers with a
    // watcher that runs now; throws when the bus refuses. The owner hears
    // nothing from here: it asks inUse() once this returns.
    void start() {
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
        // The name is owned before any watcher hears of it: a watcher checks
        // that the name it is given exists.
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", busName_.c_str(), 4u /* do not queue */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
        if (!reply) {
            throw std::runtime_error("cannot own " + busName_ + ": " + errorText(error));
        }
        g_variant_unref(reply);

        // A watcher already there is registered with at once, so the
        // toolkit's icon is never shown in its place; later ones through the
        // watch below.
        reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetNameOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(s)"),
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
        if (reply) {
            const gchar* watcher = nullptr;
            g_variant_get(reply, "(&s)", &watcher);
            registerWith(watcher, /*wait=*/true);
            g_variant_unref(reply);
        }
        hostSignals_ = g_dbus_connection_signal_subscribe(
            connection_, nullptr, kWatcherName, nullptr, kWatcherPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &StatusNotifierItem::onWatcherSignal, this, nullptr);
        watch_ =
            g_bus_watch_name_on_connection(connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           &StatusNotifierItem::onWatcherAppeared,
                                           &StatusNotifierItem::onWatcherVanished, this, nullptr);
    }

    ~StatusNotifierItem() override {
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
        g_dbus_connection_call(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "ReleaseName",
                               g_variant_new("(s)", busName_.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
        g_variant_unref(pixmap_);
        g_object_unref(connection_);
    }

    bool inUse() const override { return !registeredWith_.empty() && hostPresent_; }

    void setIcon(const wxImage& picture) override {
        g_variant_unref(pixmap_);
        pixmap_ = g_variant_ref_sink(pixmapOf(picture));
        emit("NewIcon");
    }

    void menuChanged() override { menu_->rebuild(); }

private:
    void emit(const char* signal) {
        g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, kItemInterface, signal,
                                      nullptr, nullptr);
    }

    // The watcher the item is registered with (none: empty), and whether it
    // has a host, asked of it.
    void setRegisteredWith(const std::string& watcher, bool tellOwner = true) {
        const bool was = inUse();
        registeredWith_ = watcher;
        hostPresent_ = !watcher.empty() && hostRegistered(watcher);
        if (tellOwner && was != inUse() && owner_.inUseChanged) {
            owner_.inUseChanged(inUse());
        }
    }

    // The watcher's IsStatusNotifierHostRegistered; no answer counts as no.
    bool hostRegistered(const std::string& watcher) const {
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, watcher.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
        if (!reply) {
            return false;
        }
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        const bool registered =
            g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        return registered;
    }

    // Registers the item with the watcher whose unique name is `watcher`.
    void registerWith(const std::string& watcher, bool wait) {
        if (watcher.empty() || watcher == registeredWith_) {
            return;
        }
        GVariant* parameters = g_variant_new("(s)", busName_.c_str());
        if (wait) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_sync(
                connection_, watcher.c_str(), kWatcherPath, kWatcherName,
                "RegisterStatusNotifierItem", parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                kCallTimeoutMs, nullptr, &error);
            if (!reply) {
                LOG_ERROR("TrayItem error=the watcher refused the item: " + errorText(error));
                return;
            }
            g_variant_unref(reply);
            setRegisteredWith(watcher, /*tellOwner=*/false);
            return;
        }
        struct Call {
            std::weak_ptr<bool> alive;
            StatusNotifierItem* self;
            std::string watcher;
        };
        g_dbus_connection_call(
            connection_, watcher.c_str(), kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
            parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Call> call(static_cast<Call*>(data));
                GError* error = nullptr;
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                const auto alive = call->alive.lock();
                if (!reply) {
                    LOG_ERROR("TrayItem error=the watcher refused the item: " + errorText(error));
                    return;
                }
                g_variant_unref(reply);
                if (alive) {
                    call->self->setRegisteredWith(call->watcher);
                }
            },
            new Call{alive_, this, watcher});
    }

    static void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar* owner,
                                  gpointer data) {
        static_cast<StatusNotifierItem*>(data)->registerWith(owner, /*wait=*/false);
    }

    static void onWatcherVanished(GDBusConnection*, const gchar*, gpointer data) {
        static_cast<StatusNotifierItem*>(data)->setRegisteredWith({});
    }

    // A host that comes or goes: the watcher is asked again.
    static void onWatcherSignal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                const gchar* signal, GVariant*, gpointer data) {
        auto* self = static_cast<StatusNotifierItem*>(data);
        const std::string name = signal;
        if ((name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered") &&
            sender && self->registeredWith_ == sender) {
            self->setRegisteredWith(sender);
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
            return g_variant_new("(s@a(iiay)ss)", "", emptyPixmaps(), self->title_.c_str(), "");
        }
        if (name == "ItemIsMenu") {
            return g_variant_new_boolean(TRUE);
        }
        if (name == "Menu") {
            return g_variant_new_object_path(kMenuPath);
        }
        return g_variant_new_string("");  // the icon names and the theme path
    }

    GDBusConnection* connection_;  // owned
    std::string title_;
    Owner owner_;
    std::string busName_;
    guint registration_ = 0;
    guint watch_ = 0;
    guint hostSignals_ = 0;
    std::unique_ptr<DbusMenu> menu_;
    GVariant* pixmap_ = nullptr;  // a(iiay), owned
    std::string registeredWith_;  // the watcher's unique name while registered
    bool hostPresent_ = false;    // whether that watcher has a host
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<TrayItem> TrayItem::create(const std::string& title, Owner owner) {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!connection) {
        LOG_INFO("TrayItem: no session bus, the toolkit's tray icon only: " + errorText(error));
        return nullptr;
    }
    auto item = std::make_unique<StatusNotifierItem>(connection, title, std::move(owner));
    try {
        item->start();
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("TrayItem error=") + e.what());
        return nullptr;
    }
    return item;
}

}  // namespace kestrix
