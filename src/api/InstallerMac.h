#pragma once

// The macOS installation of a downloaded disk image: mount it, check that
// every application bundle in its top folder is signed with a certificate
// that Apple issued to our own team and carries the version that the service
// announced, copy the bundles into /Applications, then unmount and delete
// the image. Every tool runs through the command runner from an argument vector.
//
// Built on every platform, so that the steps are tested wherever the tests
// run; only macOS selects it (Installer_mac.cpp). Called on a worker thread.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "src/api/Installer.h"
#include "src/platform/CommandRunner.h"

namespace kestrix {

// What the installer reads of the file system; tests script it.
class FolderListing {
public:
    virtual ~FolderListing() = default;
    virtual bool exists(const std::filesystem::path& path) const = 0;
    // The names of the entries directly inside `folder`; empty when it
    // cannot be read.
    virtual std::vector<std::string> entries(const std::filesystem::path& folder) const = 0;
};

class SystemFolderListing final : public FolderListing {
public:
    bool exists(const std::filesystem::path& path) const override;
    std::vector<std::string> entries(const std::filesystem::path& folder) const override;
};

class MacInstaller final : public Installer {
public:
    // The folder at which our disk image mounts, and where bundles go.
    static inline const std::string kVolume = "/Volumes/Kestrix";
    static inline const std::string kApplications = "/Applications";
    // What a bundle's signature must satisfy, as codesign's -R takes it: a
    // certificate chain that ends at Apple's root (which ad-hoc and
    // self-signed signatures lack) and a signing certificate issued to the
    // team `teamId` (which every other Apple developer's lacks).
    static std::string requirement(const std::string& teamId);

    // `teamId`: our team identifier, 10 upper-case letters and digits.
    MacInstaller(std::shared_ptr<CommandRunner> runner, std::shared_ptr<const FolderListing> files,
                 std::string teamId);

    std::string fileName() const override { return "KestrixInstaller.dmg"; }
    ApiResult install(const codesign::HeldFile* image, const std::string& version) override;

private:
    bool signatureVerifies(const std::string& bundle) const;
    // The bundle's CFBundleShortVersionString, read with PlistBuddy.
    std::string bundleVersion(const std::string& bundle) const;
    void detach() const;
    void removeImage(const std::filesystem::path& image) const;

    std::shared_ptr<CommandRunner> runner_;
    std::shared_ptr<const FolderListing> files_;
    std::string teamId_;
};

}  // namespace kestrix
