#pragma once

// What differs between Windows, macOS and Linux, as named questions. Shared
// code asks the profile instead of testing the platform.

#include <filesystem>
#include <optional>
#include <string>

#include "src/platform/Platform.h"

namespace kestrix {

enum class CoreConfigForm {
    WholeFileCipher,       // the whole JSON text enciphered
    JsonWithCipheredFields  // JSON with "remote_addr" and "password" enciphered
};

// The values a profile is built from; `fromProcess` reads them off this process.
struct ProfileInputs {
    std::optional<std::string> home;        // HOME
    std::filesystem::path windowsProfile;   // the Windows user's profile folder
    std::filesystem::path workingDirectory;
    std::filesystem::path resourceBase;

    static ProfileInputs fromProcess(const std::filesystem::path& resourceBase);
};

struct PlatformProfile {
    platform::OsKind os = platform::OsKind::Linux;
    std::optional<bool> isMac;  // true macOS, false Windows, unset elsewhere
    std::filesystem::path homeDir;
    std::filesystem::path resPath;
    std::string cmdName;
    std::string packageId;
    std::string lineBreak = "\n";
    CoreConfigForm configForm = CoreConfigForm::JsonWithCipheredFields;
    bool refusesSecondInstance = false;
    bool hidesFolderByAttribute = false;
    bool localeFromEnvironment = true;

    static PlatformProfile build(platform::OsKind os, const ProfileInputs& in);
};

}  // namespace kestrix
