#pragma once

// Where a macOS application bundle keeps its resources, decided from the
// path of the executable alone, so that it holds wherever the bundle was
// copied or renamed to. A program started from the Finder has "/" as its
// working folder, so nothing else about the process says where it came from.

#include <filesystem>
#include <optional>

namespace kestrix::platform {

// For an executable at <name>.app/Contents/MacOS/<program>: that bundle's
// Contents/Resources. Nothing for an executable anywhere else (a build tree,
// the core inside Contents/Resources). `executable` is taken as given: the
// caller resolves links first where it wants the link's target.
std::optional<std::filesystem::path> appBundleResources(const std::filesystem::path& executable);

}  // namespace kestrix::platform
