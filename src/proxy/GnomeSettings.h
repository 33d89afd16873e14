#pragma once

// GNOME's settings (GSettings), read and written inside the process: through
// GIO on Linux, and absent elsewhere. A key is named by its schema and its
// name with one blank between, "org.gnome.system.proxy.socks host"; a value is
// the key's GVariant text, as `gsettings get` prints it and `gsettings set`
// reads it: "'127.0.0.1'", "10802", "['localhost', '127.0.0.0/8']".
//
// One store serves the whole process. Tests replace it with `set`; the
// replacement and `instance` are safe from any thread, and the store is
// called from one thread at a time (the proxy setter's contract).

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrix {

class GnomeSettings {
public:
    // Key and value pairs, in order.
    using Values = std::vector<std::pair<std::string, std::string>>;

    virtual ~GnomeSettings() = default;

    // The current values of `keys`, in their order; nothing when GNOME's
    // settings are absent (a schema or key not installed, as on a desktop
    // without GNOME's schemas).
    virtual std::optional<Values> read(const std::vector<std::string>& keys) = 0;

    // The schemas' defaults for `keys`; nothing as for `read`.
    virtual std::optional<Values> defaults(const std::vector<std::string>& keys) = 0;

    // Writes `values`: the keys of one schema as one change, the schemas one
    // after another in the order in which they first appear, and returns
    // once the values are stored (another program reading the settings then
    // sees them). Nothing at all is written when a key is missing or not
    // writable, or a value is not of its key's type or range. False when
    // anything was not taken.
    virtual bool write(const Values& values) = 0;

    // The store in force: the system's own unless a test set another.
    static std::shared_ptr<GnomeSettings> instance();

    // Replaces the store in force and returns the one it replaced; null puts
    // the system's own back.
    static std::shared_ptr<GnomeSettings> set(std::shared_ptr<GnomeSettings> settings);

    // The system's own store: GIO's GSettings on Linux, none elsewhere.
    static std::shared_ptr<GnomeSettings> platformDefault();
};

}  // namespace kestrix
