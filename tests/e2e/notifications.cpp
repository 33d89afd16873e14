// A stand-in notification service for the private desktop: owns
// org.freedesktop.Notifications on the session bus and prints each
// notification that a program sends as one line, "summary<TAB>body", so a
// test can read what the user was told. Prints "ready" once it owns the name.
// With --refuse it prints each one all the same but answers with an error,
// as a service does that cannot show it.

#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

// Answers desktop notification calls over D-Bus and turns each Notify into a line on stdout. main
// parses this XML into node and runs a main loop, from which GDBus calls the handlers:
// onBusAcquired exports the object, onNameAcquired reports readiness, and onCall then serves the
// methods. Losing the name ends the loop, and with it the process.
constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

GDBusNodeInfo* node = nullptr;
guint32 lastId = 0;
bool refuse = false;

// One line per notification: line breaks and tabs inside become blanks.
std::string oneLine(const char* text) {
    std::string line = text ? text : "";
    for (char& c : line) {
        if (c == '\n' || c == '\r' || c == '\t') {
            c = ' ';
        }
    }
    return line;
}

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    const std::string name = method;
    if (name == "Notify") {
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        g_variant_get_child(parameters, 3, "&s", &summary);
        g_variant_get_child(parameters, 4, "&s", &body);
        std::printf("%s\t%s\n", oneLine(summary).c_str(), oneLine(body).c_str());
        std::fflush(stdout);
        if (refuse) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.Failed", "the stand-in refuses");
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++lastId));
    } else if (name == "GetCapabilities") {
        const gchar* capabilities[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(ssss)", "e2e-notifications", "Kestrix tests", "1", "1.2"));
    } else {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};

void onBusAcquired(GDBusConnection* connection, const gchar*, gpointer) {
    // Exported before the name is requested, so a caller that finds the name owned also finds the
    // object.
    g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                      node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
}

void onNameAcquired(GDBusConnection*, const gchar*, gpointer) {
    std::printf("ready\n");
    std::fflush(stdout);
}

// Also runs when the name is already taken or the bus cannot be reached.
void onNameLost(GDBusConnection*, const gchar* name, gpointer loop) {
    std::fprintf(stderr, "cannot own %s on the session bus\n", name);
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main(int argc, char** argv) {
    refuse = argc > 1 && std::string(argv[1]) == "--refuse";
    node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                   onBusAcquired, onNameAcquired, onNameLost, loop, nullptr);
    g_main_loop_run(loop);
    return 1;
}
