#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "src/log/Log.h"
#include "src/proxy/GnomeSettings.h"

// GSettingsBackend's own header, for a key-file backend of our own.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

// Linux: GNOME's settings through GIO's GSettings, inside the process.

namespace kestrix {
namespace {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct SchemaUnref {
    void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
struct SchemaKeyUnref {
    void operator()(GSettingsSchemaKey* key) const { g_settings_schema_key_unref(key); }
};
struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

std::string printed(GVariant* value) {
    gchar* text = g_variant_print(value, TRUE);
    std::string result = text;
    g_free(text);
    return result;
}

// The work of one call on a main context of its own, pushed as the thread's
// default: GSettings answers its change notices there, at once, instead of
// queueing them for the thread that runs the toolkit's main loop.
class PrivateContext {
public:
    PrivateContext() : context_(g_main_context_new()) {
        g_main_context_push_thread_default(context_);
    }
    ~PrivateContext() {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    PrivateContext(const PrivateContext&) = delete;
    PrivateContext& operator=(const PrivateContext&) = delete;

private:
    GMainContext* context_;
};

// The folder of the user's settings, from the environment as it is now:
// GLib's own answer is fixed at its first use in the process.
std::string userConfigFolder() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) {
        return xdg;
    }
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : g_get_home_dir()) + "/.config";
}

// Whether the process's settings backend is the key-file one
// (GSETTINGS_BACKEND=keyfile). That backend keeps the file's contents from
// its first read and hears of other programs' changes only through a file
// monitor that a main loop must run; its next write would put back what it
// read then. So each call reads the file afresh, through a key-file backend
// of its own on the same file. Other backends (dconf on a GNOME desktop) are
// read live through the process's own.
bool keyfileInUse() {
    GSettingsBackend* shared = g_settings_backend_get_default();
    const bool keyfile = std::strcmp(G_OBJECT_TYPE_NAME(shared), "GKeyfileSettingsBackend") == 0;
    g_object_unref(shared);
    return keyfile;
}

GSettingsBackend* newKeyfileBackend() {
    const std::string file = userConfigFolder() + "/glib-2.0/settings/keyfile";
    return g_keyfile_settings_backend_new(file.c_str(), "/", nullptr);
}

// The schemas and settings objects that one call uses. A schema that is not
// installed is looked up first: g_settings_new would end the process.
class Session {
public:
    // The process's own backend is made, when it is the first use, before
    // the private context exists: it lives on after the call.
    Session() : keyfile_(keyfileInUse()), backend_(keyfile_ ? newKeyfileBackend() : nullptr) {}

    // The settings object and key of a "schema key" name; both null when
    // the schema or the key is not installed.
    std::pair<GSettings*, GSettingsSchemaKey*> find(const std::string& id) {
        const std::size_t blank = id.find(' ');
        if (blank == std::string::npos) {
            return {nullptr, nullptr};
        }
        const std::string schemaId = id.substr(0, blank);
        const std::string name = id.substr(blank + 1);
        Schema* schema = lookUp(schemaId);
        if (!schema || !g_settings_schema_has_key(schema->schema.get(), name.c_str())) {
            return {nullptr, nullptr};
        }
        auto& key = schema->keys[name];
        if (!key) {
            key.reset(g_settings_schema_get_key(schema->schema.get(), name.c_str()));
        }
        return {schema->settings.get(), key.get()};
    }

private:
    struct Schema {
        std::unique_ptr<GSettingsSchema, SchemaUnref> schema;
        GObjectPtr<GSettings> settings;
        std::map<std::string, std::unique_ptr<GSettingsSchemaKey, SchemaKeyUnref>> keys;
    };

    Schema* lookUp(const std::string& schemaId) {
        const auto known = schemas_.find(schemaId);
        if (known != schemas_.end()) {
            return known->second.get();
        }
        Schema* found = nullptr;
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        GSettingsSchema* schema =
            source ? g_settings_schema_source_lookup(source, schemaId.c_str(), TRUE) : nullptr;
        // A relocatable schema has no path of its own: not one of GNOME's settings.
        if (schema && g_settings_schema_get_path(schema)) {
            auto entry = std::make_unique<Schema>();
            entry->schema.reset(schema);
            entry->settings.reset(g_settings_new_full(schema, backend_.get(), nullptr));
            found = entry.get();
            schemas_[schemaId] = std::move(entry);
        } else {
            if (schema) {
                g_settings_schema_unref(schema);
            }
            schemas_[schemaId] = nullptr;
        }
        return found;
    }

    bool keyfile_;
    PrivateContext context_;
    // Null: the process's own. Destroyed after the settings objects that use it.
    GObjectPtr<GSettingsBackend> backend_;
    std::map<std::string, std::unique_ptr<Schema>> schemas_;
};

class GioGnomeSettings final : public GnomeSettings {
public:
    std::optional<Values> read(const std::vector<std::string>& keys) override {
        return readKeys(keys, false);
    }

    std::optional<Values> defaults(const std::vector<std::string>& keys) override {
        return readKeys(keys, true);
    }

    bool write(const Values& values) override {
        struct Change {
            GSettings* settings;
            std::string name;
            VariantPtr value;
        };
        std::vector<Change> changes;
        {
            Session session;
            // Everything is checked before anything is written.
            for (const auto& [id, text] : values) {
                const auto [settings, key] = session.find(id);
                if (!settings) {
                    LOG_ERROR("GnomeSettings: " + id + " is not installed");
                    return false;
                }
                const std::string name = g_settings_schema_key_get_name(key);
                GError* error = nullptr;
                VariantPtr value(g_variant_parse(g_settings_schema_key_get_value_type(key),
                                                 text.c_str(), nullptr, nullptr, &error));
                if (!value) {
                    LOG_ERROR("GnomeSettings: " + id + " cannot be " + text + ": " +
                              error->message);
                    g_error_free(error);
                    return false;
                }
                if (!g_settings_schema_key_range_check(key, value.get())) {
                    LOG_ERROR("GnomeSettings: " + text + " is outside the range of " + id);
                    return false;
                }
                if (!g_settings_is_writable(settings, name.c_str())) {
                    LOG_ERROR("GnomeSettings: " + id + " is not writable");
                    return false;
                }
                changes.push_back({settings, name, std::move(value)});
            }
            // One change per schema, the schemas in the order of the values.
            std::vector<GSettings*> order;
            for (const Change& change : changes) {
                if (std::find(order.begin(), order.end(), change.settings) == order.end()) {
                    order.push_back(change.settings);
                }
            }
            for (GSettings* settings : order) {
                g_settings_delay(settings);
                for (const Change& change : changes) {
                    if (change.settings == settings) {
                        g_settings_set_value(settings, change.name.c_str(), change.value.get());
                    }
                }
                g_settings_apply(settings);
            }
            // The process's own backend (dconf) writes in the background.
            g_settings_sync();
        }
        // Read back as another program would read them now.
        std::vector<std::string> keys;
        for (const auto& [id, text] : values) {
            keys.push_back(id);
        }
        const auto stored = read(keys);
        for (std::size_t n = 0; stored && n < values.size(); ++n) {
            GVariant* expected = changes[n].value.get();
            VariantPtr got(g_variant_parse(g_variant_get_type(expected),
                                           (*stored)[n].second.c_str(), nullptr, nullptr, nullptr));
            if (!got || !g_variant_equal(got.get(), expected)) {
                LOG_ERROR("GnomeSettings: " + values[n].first + " holds " + (*stored)[n].second +
                          " after writing " + values[n].second);
                return false;
            }
        }
        return stored.has_value();
    }

private:
    static std::optional<Values> readKeys(const std::vector<std::string>& keys, bool defaults) {
        Session session;
        Values found;
        for (const std::string& id : keys) {
            const auto [settings, key] = session.find(id);
            if (!settings) {
                return std::nullopt;
            }
            VariantPtr value(
                defaults ? g_settings_schema_key_get_default_value(key)
                         : g_settings_get_value(settings, g_settings_schema_key_get_name(key)));
            found.emplace_back(id, printed(value.get()));
        }
        return found;
    }
};

}  // namespace

std::shared_ptr<GnomeSettings> GnomeSettings::platformDefault() {
    return std::make_shared<GioGnomeSettings>();
}

}  // namespace kestrix
