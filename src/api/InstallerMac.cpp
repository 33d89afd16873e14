#include "src/api/InstallerMac.h"

#include <algorithm>
#include <system_error>

#include "src/log/Log.h"
#include "src/settings/Settings.h"
#include "src/settings/Texts.h"

namespace kestrix {
namespace {

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

bool SystemFolderListing::exists(const std::filesystem::path& path) const {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

std::vector<std::string> SystemFolderListing::entries(const std::filesystem::path& folder) const {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

std::string MacInstaller::requirement(const std::string& teamId) {
    return "=anchor apple generic and certificate leaf[subject.OU] = \"" + teamId + "\"";
}

MacInstaller::MacInstaller(std::shared_ptr<CommandRunner> runner,
                           std::shared_ptr<const FolderListing> files, std::string teamId)
    : runner_(std::move(runner)), files_(std::move(files)), teamId_(std::move(teamId)) {}

ApiResult MacInstaller::install(const codesign::HeldFile* held, const std::string& version) {
    if (!held) {
        return failure(kFailed, Settings::get_text("update_not_opened"));
    }
    const std::filesystem::path& image = held->path();
    // A volume left mounted by an earlier attempt would make the new image
    // mount under another name.
    if (files_->exists(kVolume)) {
        detach();
    }
    if (runner_->run({"hdiutil", "attach", image.string()}).exitCode != 0) {
        LOG_ERROR("MacInstaller: hdiutil could not attach " + image.string());
        removeImage(image);
        return failure(kFailed, Settings::get_text("update_not_opened"));
    }

    // Sorted, so that bundles are checked and copied in a stable order.
    std::vector<std::string> names = files_->entries(kVolume);
    std::sort(names.begin(), names.end());
    std::vector<std::string> bundles;
    for (const auto& name : names) {
        if (endsWith(name, ".app")) {
            bundles.push_back(kVolume + "/" + name);
        }
    }
    for (const auto& bundle : bundles) {
        if (!signatureVerifies(bundle)) {
            LOG_ERROR("MacInstaller: the signature of " + bundle + " does not verify");
            detach();
            removeImage(image);
            return failure(kUntrusted, Settings::get_text("update_not_verified_installed"));
        }
        const std::string found = bundleVersion(bundle);
        if (found != version) {
            LOG_ERROR("MacInstaller: " + bundle + " is version " + found + ", not the announced " +
                      version);
            detach();
            removeImage(image);
            return failure(kUntrusted, Settings::get_text("update_not_announced_installed"));
        }
    }

    bool copied = true;
    if (!bundles.empty()) {
        std::vector<std::string> argv{"cp", "-R", "-f"};
        argv.insert(argv.end(), bundles.begin(), bundles.end());
        argv.push_back(kApplications);
        copied = runner_->run(argv).exitCode == 0;
        if (!copied) {
            LOG_ERROR("MacInstaller: copying the bundles into " + kApplications + " failed");
        }
    }
    detach();
    removeImage(image);
    if (!copied) {
        return failure(kFailed, fillText(Settings::get_text("update_not_copied"), kApplications));
    }
    return {{"code", 200}, {"message", "ok"}};
}

bool MacInstaller::signatureVerifies(const std::string& bundle) const {
    return runner_
               ->run({"codesign", "--verify", "--deep", "--strict", "-R", requirement(teamId_),
                      bundle})
               .exitCode == 0;
}

std::string MacInstaller::bundleVersion(const std::string& bundle) const {
    const auto lines = runner_
                           ->run({"/usr/libexec/PlistBuddy", "-c",
                                  "Print :CFBundleShortVersionString", bundle + "/Contents/Info.plist"})
                           .lines();
    return lines.empty() ? std::string() : lines.front();
}

void MacInstaller::detach() const {
    runner_->run({"hdiutil", "detach", kVolume});
}

void MacInstaller::removeImage(const std::filesystem::path& image) const {
    runner_->run({"rm", "-rf", image.string()});
}

}  // namespace kestrix
