/*
 * Tries the candidate folders in a fixed order and returns the first that fits. Only the walk
 * upwards and the installed data folder are tested for deploy.json; a base from the environment or
 * the working directory is returned without looking inside.
 */
#include "core/DeployLocation.h"

#include "src/platform/Platform.h"

namespace kestrix::core {

std::filesystem::path DeployLocation::find(const std::filesystem::path& executable,
                                           const DeploySettings::EnvLookup& env) {
    if (const auto base = env("KESTRIX_RESOURCE_BASE"); base && !base->empty()) {
        return std::filesystem::absolute(platform::pathFromUtf8(*base));
    }
    std::error_code error;
    for (auto folder = executable.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        if (std::filesystem::is_regular_file(folder / "deploy.json", error)) {
            return folder;
        }
        // The parent of a root folder is that root itself, never empty, so without this test the
        // walk would not end.
        if (folder == folder.parent_path()) {
            break;
        }
    }
    const auto programFolder = executable.parent_path();
    if (programFolder.filename() == "kestrix" && programFolder.parent_path().filename() == "lib") {
        const auto data = programFolder.parent_path().parent_path() / "share" / "kestrix";
        if (std::filesystem::is_regular_file(data / "deploy.json", error)) {
            return data;
        }
    }
    return std::filesystem::current_path();
}

}  // namespace kestrix::core
