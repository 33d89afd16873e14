#include "tests/support/SessionBus.h"

#include <stdexcept>
#include <string>

#include "tests/support/TempHome.h"

namespace kestrix::test {
namespace {

// The session bus's own configuration without its service folders
// (<standard_session_servicedirs/>) and the machine's include files.
constexpr const char* kConfig = R"(<busconfig>
  <type>session</type>
  <listen>@ADDRESS@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

std::unique_ptr<ChildProcess> startSessionBus(const std::filesystem::path& socket,
                                              const std::filesystem::path& logFile) {
    const std::string address = "unix:path=" + socket.string();
    const std::filesystem::path config = socket.string() + ".conf";
    std::string text = kConfig;
    const std::string placeholder = "@ADDRESS@";
    writeFile(config, text.replace(text.find(placeholder), placeholder.size(), address));
    auto bus = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                 "--print-address"},
        std::map<std::string, std::string>{}, logFile.string());
    const auto printed = [&] { return readFile(logFile).find(address) != std::string::npos; };
    if (!waitFor([&] { return printed() || !bus->running(); }, std::chrono::seconds(10)) ||
        !printed()) {
        throw std::runtime_error("the session bus did not start: " + readFile(logFile));
    }
    return bus;
}

namespace {

// Runs on the connection's worker thread for every message that comes in:
// a call is kept from the connection (and so from any reply), the rest go on.
using Count = std::shared_ptr<std::atomic<int>>;

GDBusMessage* dropCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                        gpointer count) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        ++**static_cast<Count*>(count);
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

}  // namespace

SilentBusName::SilentBusName(const std::string& address, const std::string& name) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    std::string problem;
    if (connection_) {
        g_dbus_connection_add_filter(connection_, &dropCalls, new Count(dropped_),
                                     [](gpointer count) { delete static_cast<Count*>(count); });
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        guint32 answer = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &answer);
            g_variant_unref(reply);
        }
        if (answer != 1) {
            problem = error ? error->message : name + " is taken";
        }
    } else {
        problem = error ? error->message : "no connection";
    }
    g_clear_error(&error);
    if (!problem.empty()) {
        close();
        throw std::runtime_error("cannot own " + name + " on " + address + ": " + problem);
    }
}

SilentBusName::~SilentBusName() {
    close();
}

void SilentBusName::close() {
    if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        connection_ = nullptr;
    }
}

int SilentBusName::dropped() const {
    return *dropped_;
}

}  // namespace kestrix::test
