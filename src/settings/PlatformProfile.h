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

// Which setter switches the system proxy.
enum class SystemProxyKind {
    WinInet,       // Windows: the LAN settings through WinINet
    NetworkSetup,  // macOS: networksetup, per network service
    LinuxDesktop   // Linux: GNOME's and KDE's proxy settings, each when present
};

// The values a profile is built from; `fromProcess` reads them off this process.
struct ProfileInputs {
    std::optional<std::string> home;        // HOME
    std::filesystem::path windowsProfile;   // the Windows user's profile folder
    std::filesystem::path workingDirectory;
    std::filesystem::path resourceBase;
    // The installation's data folder, when this program runs from one
    // (platform::installedDataFolder).
    std::optional<std::filesystem::path> installedDataFolder;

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
    SystemProxyKind systemProxy = SystemProxyKind::LinuxDesktop;
    // After installing an update, the client tells the user to restart and
    // waits until the message is closed before it exits (macOS); otherwise it
    // exits at once.
    bool announcesInstalledUpdate = false;

    static PlatformProfile build(platform::OsKind os, const ProfileInputs& in);
};

}  // namespace kestrix
