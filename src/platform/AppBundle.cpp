/*
 * Recognises a bundle from the path text alone, without touching the disk.
 */
#include "src/platform/AppBundle.h"

namespace kestrix::platform {

std::optional<std::filesystem::path> appBundleResources(const std::filesystem::path& executable) {
    // A trailing slash would otherwise pass: the parent of "X.app/Contents/MacOS/" is the MacOS
    // folder itself.
    if (!executable.has_filename()) {
        return std::nullopt;
    }
    const auto macOs = executable.parent_path();
    const auto contents = macOs.parent_path();
    const auto bundle = contents.parent_path();
    if (macOs.filename() != "MacOS" || contents.filename() != "Contents" ||
        bundle.extension() != ".app") {
        return std::nullopt;
    }
    return contents / "Resources";
}

}  // namespace kestrix::platform
