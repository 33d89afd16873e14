// Notifications on Linux: Notify on the desktop's notification service
// (org.freedesktop.Notifications on the session bus), sent without waiting.
// A service that holds the name but never answers, or an activatable one
// that never starts, would hold a synchronous caller for the bus's default
// reply time-out (25 s); here the main loop runs on meanwhile, and the
// answer counts only if it comes within kReplyTimeoutMs.

#include <gio/gio.h>
#include <unistd.h>

#include <memory>

#include "src/app/DesktopNotification.h"

namespace kestrix {
namespace {

constexpr const char* kNotificationService = "org.freedesktop.Notifications";
constexpr const char* kNotificationPath = "/org/freedesktop/Notifications";
constexpr int kReplyTimeoutMs = 5000;

struct Pending {
    std::string message;
    NotificationDone done;
};

std::string problemOf(GError* error) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

void onReply(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        pending->done(false, "the notification service did not take it: " + problemOf(error));
        return;
    }
    g_variant_unref(reply);
    pending->done(true, {});
}

void onBus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_finish(result, &error);
    if (!connection) {
        pending->done(false, "no session bus: " + problemOf(error));
        return;
    }
    // What the toolkit's notification sent: the program's name, no summary,
    // the message as the body, the information icon and the desktop's own
    // display time.
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&hints, "{sv}", "sender-pid",
                          g_variant_new_int64(static_cast<gint64>(::getpid())));
    const char* program = g_get_prgname();
    GVariant* parameters =
        g_variant_new("(susss@as@a{sv}i)", program ? program : "kestrix-client", 0u,
                      "dialog-information", "", pending->message.c_str(),
                      g_variant_new_strv(nullptr, 0), g_variant_builder_end(&hints), -1);
    g_dbus_connection_call(connection, kNotificationService, kNotificationPath,
                           kNotificationService, "Notify", parameters, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, kReplyTimeoutMs, nullptr, &onReply,
                           pending.release());
    g_object_unref(connection);
}

}  // namespace

// The bus connection is awaited on the main loop as well: making the first
// one is a conversation with the bus daemon.
void sendDesktopNotification(const std::string& message, NotificationDone done) {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &onBus, new Pending{message, std::move(done)});
}

}  // namespace kestrix
