#pragma once

// The macOS installation of a downloaded disk image: mount it at a folder of
// our own, check that every application bundle in its top folder is signed
// with a certificate that Apple issued to our own team and carries the
// version that the service announced, put each bundle in place of the one of
// that name in /Applications as a whole, then unmount and delete the image.
// Every tool runs through the command runner from an argument vector.
//
// A bundle replaces the old one only once its copy is complete and its
// signature verifies: the copy goes beside it in /Applications, the old
// bundle is renamed aside, the copy renamed into its place, and only then is
// the old one deleted. A failure on the way puts every old bundle back.
//
// Built on every platform, so that the steps are tested wherever the tests
// run; only macOS selects it (Installer_mac.cpp). Called on a worker thread.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/api/Installer.h"
#include "src/platform/CommandRunner.h"

namespace kestrix {

// What the installer does with the file system itself; tests script it.
class InstallerFiles {
public:
    virtual ~InstallerFiles() = default;
    virtual bool exists(const std::filesystem::path& path) const = 0;
    // The names of the entries directly inside `folder`; empty when it
    // cannot be read.
    virtual std::vector<std::string> entries(const std::filesystem::path& folder) const = 0;
    // Creates a new empty folder named `prefix` followed by characters of
    // its own choice, none of that name having existed; its path with links
    // resolved, or nothing when none can be created.
    virtual std::optional<std::filesystem::path> makeFreshFolder(const std::string& prefix) = 0;
    // rename(2): `to` must not exist or be an empty folder.
    virtual bool rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Removes `folder` if it is empty; false otherwise.
    virtual bool removeEmptyFolder(const std::filesystem::path& folder) = 0;
};

class SystemInstallerFiles final : public InstallerFiles {
public:
    bool exists(const std::filesystem::path& path) const override;
    std::vector<std::string> entries(const std::filesystem::path& folder) const override;
    std::optional<std::filesystem::path> makeFreshFolder(const std::string& prefix) override;
    bool rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    bool removeEmptyFolder(const std::filesystem::path& folder) override;
};

class MacInstaller final : public Installer {
public:
    // Where our disk image mounts when the Finder opens it, and where
    // bundles go. The installer mounts it elsewhere, at a folder of its own:
    // a volume of that name already mounted (busy, or someone else's) would
    // push a second one to "/Volumes/Kestrix 1".
    static inline const std::string kVolume = "/Volumes/Kestrix";
    static inline const std::string kApplications = "/Applications";
    // What a bundle's signature must satisfy, as codesign's -R takes it: a
    // certificate chain that ends at Apple's root (which ad-hoc and
    // self-signed signatures lack) and a signing certificate issued to the
    // team `teamId` (which every other Apple developer's lacks).
    static std::string requirement(const std::string& teamId);

    // `teamId`: our team identifier, 10 upper-case letters and digits.
    MacInstaller(std::shared_ptr<CommandRunner> runner, std::shared_ptr<InstallerFiles> files,
                 std::string teamId);

    std::string fileName() const override { return "KestrixInstaller.dmg"; }
    ApiResult install(const codesign::HeldFile* image, const std::string& version) override;

private:
    struct Placement;

    // Checks and installs the bundles of the image mounted at `volume`.
    ApiResult installFrom(const std::filesystem::path& volume, const std::string& version);
    // Puts the bundles `names` of `volume` in place in /Applications.
    ApiResult replaceBundles(const std::filesystem::path& volume,
                             const std::vector<std::string>& names);
    // Takes every placed copy back out of /Applications and puts each old
    // bundle back, last first; what cannot be undone is left as it is, and
    // the placements say so.
    void restore(std::vector<Placement>& placements);
    bool signatureVerifies(const std::filesystem::path& bundle) const;
    // The bundle's CFBundleShortVersionString, read with PlistBuddy.
    std::string bundleVersion(const std::filesystem::path& bundle) const;
    bool detach(const std::filesystem::path& volume) const;
    void removeAll(const std::filesystem::path& path) const;

    std::shared_ptr<CommandRunner> runner_;
    std::shared_ptr<InstallerFiles> files_;
    std::string teamId_;
};

}  // namespace kestrix
