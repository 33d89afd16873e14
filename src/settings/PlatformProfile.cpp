/*
 * Gathers the facts about this process in one step and turns them into a platform profile in
 * another. build() works from its arguments alone, apart from making a macOS path absolute, so a
 * profile for one system can be built while running on another. What it returns is a plain value
 * that the caller keeps.
 */
#include "src/settings/PlatformProfile.h"

namespace kestrix {

ProfileInputs ProfileInputs::fromProcess(const std::filesystem::path& resourceBase) {
    ProfileInputs in;
    in.home = platform::getEnvironment("HOME");
    in.windowsProfile = platform::windowsProfileFolder();
    in.workingDirectory = std::filesystem::current_path();
    in.resourceBase = resourceBase;
    in.installedDataFolder = platform::installedDataFolder();
    return in;
}

PlatformProfile PlatformProfile::build(platform::OsKind os, const ProfileInputs& in) {
    PlatformProfile p;
    p.os = os;
    // An unset HOME stays the literal "~"; it is never expanded.
    const std::filesystem::path unixHome = in.home ? platform::pathFromUtf8(*in.home) : "~";
    // Each case sets only what departs from the defaults in PlatformProfile. A new field therefore
    // needs a default that suits each system whose case does not mention it; macOS, for example,
    // keeps the "\n" line break and the JSON form with enciphered fields.
    switch (os) {
        case platform::OsKind::Windows:
            p.isMac = false;
            // HOME plays no part on Windows, even when it is set.
            p.homeDir = in.windowsProfile;
            p.resPath = in.resourceBase / "win";
            p.cmdName = "kestrix.exe";
            p.packageId = "com.larkhaven.windows";
            p.lineBreak = "\r\n";
            p.configForm = CoreConfigForm::WholeFileCipher;
            p.refusesSecondInstance = true;
            p.hidesFolderByAttribute = true;
            p.localeFromEnvironment = false;
            p.systemProxy = SystemProxyKind::WinInet;
            break;
        case platform::OsKind::Mac:
            p.isMac = true;
            p.homeDir = unixHome;
            // An installed bundle keeps its resources directly in its
            // Contents/Resources, beside deploy.json; a copy run from the
            // source tree uses the tree's "mac" folder.
            p.resPath = in.installedDataFolder
                            ? *in.installedDataFolder
                            : std::filesystem::absolute(in.workingDirectory / "mac");
            p.cmdName = "kestrix";
            p.packageId = "com.larkhaven.mac";
            p.systemProxy = SystemProxyKind::NetworkSetup;
            p.announcesInstalledUpdate = true;
            break;
        case platform::OsKind::Linux:
            // isMac stays unset here, so code that reads it must tell "unset" from "false", which
            // means Windows.
            p.homeDir = unixHome;
            p.resPath = in.resourceBase / "linux";
            p.cmdName = "kestrix";
            p.packageId = "com.larkhaven.linux";
            p.refusesSecondInstance = true;
            p.systemProxy = SystemProxyKind::LinuxDesktop;
            break;
    }
    return p;
}

}  // namespace kestrix
