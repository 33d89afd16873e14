/* Asks GLib's default proxy resolver, as every GIO program on the desktop
 * does (GNOME's own through glib-networking, when the desktop is GNOME),
 * where each URL given should go. Prints the resolver's type name on the
 * first line, then one line per URL: the URL and its proxies in order, or
 * the URL and "error: <message>".
 *
 * Usage: proxy-lookup URL... */

#include <gio/gio.h>
#include <stdio.h>

int main(int argc, char** argv) {
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    printf("%s\n", G_OBJECT_TYPE_NAME(resolver));
    for (int n = 1; n < argc; ++n) {
        GError* error = NULL;
        gchar** proxies = g_proxy_resolver_lookup(resolver, argv[n], NULL, &error);
        printf("%s", argv[n]);
        if (proxies) {
            for (gchar** proxy = proxies; *proxy; ++proxy) {
                printf(" %s", *proxy);
            }
            g_strfreev(proxies);
        } else {
            printf(" error: %s", error->message);
            g_error_free(error);
        }
        printf("\n");
    }
    return 0;
}
