// e2e-accessibles APPLICATION: prints the accessibility tree of the running
// application of that name, one object a line:
//   DEPTH <tab> ROLE <tab> NAME <tab> FLAGS <tab> X <tab> Y <tab> WIDTH <tab> HEIGHT
// FLAGS holds s (showing), c (checked) and e (enabled). Exit status 0 when the
// application was found, 1 when not.
//
// A process of its own for every look: libatspi handles incoming events
// while it waits for an answer, and a long-lived client that polls a busy
// application can deadlock inside it. A fresh process has nothing pending.

#include <atspi/atspi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string taken(gchar* text) {
    std::string value = text ? text : "";
    g_free(text);
    for (char& c : value) {
        if (c == '\t' || c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return value;
}

void print(AtspiAccessible* node, int depth) {
    if (depth > 16) {
        return;
    }
    GError* error = nullptr;
    const std::string name = taken(atspi_accessible_get_name(node, &error));
    g_clear_error(&error);
    const std::string role = taken(atspi_accessible_get_role_name(node, &error));
    g_clear_error(&error);
    std::string flags;
    if (AtspiStateSet* states = atspi_accessible_get_state_set(node)) {
        flags += atspi_state_set_contains(states, ATSPI_STATE_SHOWING) ? "s" : "";
        flags += atspi_state_set_contains(states, ATSPI_STATE_CHECKED) ? "c" : "";
        flags += atspi_state_set_contains(states, ATSPI_STATE_SENSITIVE) ? "e" : "";
        g_object_unref(states);
    }
    AtspiRect rect{0, 0, 0, 0};
    if (AtspiComponent* component = atspi_accessible_get_component_iface(node)) {
        if (AtspiRect* got =
                atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error)) {
            rect = *got;
            g_free(got);
        }
        g_clear_error(&error);
        g_object_unref(component);
    }
    std::printf("%d\t%s\t%s\t%s\t%d\t%d\t%d\t%d\n", depth, role.c_str(), name.c_str(),
                flags.empty() ? "-" : flags.c_str(), rect.x, rect.y, rect.width, rect.height);
    const int count = atspi_accessible_get_child_count(node, &error);
    if (error) {
        g_clear_error(&error);
        return;
    }
    for (int i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error);
        g_clear_error(&error);
        if (child) {
            print(child, depth + 1);
            g_object_unref(child);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: e2e-accessibles APPLICATION\n");
        return 2;
    }
    if (atspi_init() > 1) {
        return 1;
    }
    atspi_set_timeout(3000, 5000);
    const std::string wanted = argv[1];
    int found = 1;
    GError* error = nullptr;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    const int count = desktop ? atspi_accessible_get_child_count(desktop, &error) : 0;
    g_clear_error(&error);
    for (int i = 0; i < count && found; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
        g_clear_error(&error);
        if (app && taken(atspi_accessible_get_name(app, &error)) == wanted) {
            print(app, 0);
            found = 0;
        }
        g_clear_error(&error);
        if (app) {
            g_object_unref(app);
        }
    }
    std::fflush(stdout);
    // Leaves without atspi_exit: tearing the connections down can wait on
    // the application, and the process is ending anyway.
    std::_Exit(found);
}
