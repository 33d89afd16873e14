/*
 * Installs an update on macOS from a downloaded disk image. The image is mounted at a new folder,
 * its bundles are checked for signature and version, copied into a staging folder in
 * /Applications, checked again and renamed into place. Bundles already there are moved aside
 * first, so that a failed rename can be rolled back for the whole set. Commands go through the
 * runner and the other file operations through InstallerFiles; the outcome travels back as an
 * ApiResult while the mount, the folders and the image are cleaned up.
 */
#include "src/api/InstallerMac.h"

#include <algorithm>
#include <random>
#include <string_view>
#include <system_error>

#include "src/log/Log.h"
#include "src/platform/Platform.h"
#include "src/settings/Settings.h"
#include "src/settings/Texts.h"

namespace kestrix {
namespace {
namespace fs = std::filesystem;
using platform::utf8Text;

// The size test comes first, as the subtraction would wrap around for a text shorter than the
// tail. The comparison is case-sensitive.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// One pass, and what was decoded is not read again: "&amp;lt;" becomes "&lt;", not "<". Entities
// outside the table, such as numeric ones, are copied as they stand.
std::string unescapeXml(std::string_view text) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const auto entity =
            std::find_if(std::begin(kEntities), std::end(kEntities),
                         [&](const auto& e) { return text.substr(at, e.first.size()) == e.first; });
        if (entity != std::end(kEntities)) {
            out += entity->second;
            at += entity->first.size();
        } else {
            out += text[at++];
        }
    }
    return out;
}

// The mount points in what `hdiutil attach -plist` prints: the text of each
// <string> that follows a <key>mount-point</key>.
std::vector<std::string> reportedMountPoints(std::string_view plist) {
    constexpr std::string_view kKey = "<key>mount-point</key>";
    constexpr std::string_view kOpen = "<string>";
    constexpr std::string_view kClose = "</string>";
    std::vector<std::string> points;
    // Each round leaves `at` beyond the key it found, so the search moves forward; once `at` is
    // npos, the next find gives npos too and the loop ends.
    for (auto at = plist.find(kKey); at != std::string_view::npos; at = plist.find(kKey, at)) {
        at = plist.find_first_not_of(" \t\r\n", at + kKey.size());
        // A key followed by something other than a <string> is skipped, and the search goes on
        // from there.
        if (at == std::string_view::npos || plist.substr(at, kOpen.size()) != kOpen) {
            continue;
        }
        const auto start = at + kOpen.size();
        const auto end = plist.find(kClose, start);
        // A text that is never closed ends the search; the points found so far are kept.
        if (end == std::string_view::npos) {
            break;
        }
        points.push_back(unescapeXml(plist.substr(start, end - start)));
        at = end;
    }
    return points;
}

std::string listedOrNothing(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& text : texts) {
        out += (out.empty() ? "" : ", ") + text;
    }
    return out.empty() ? "nothing" : out;
}

}  // namespace

// The error_code form does not throw for a path that cannot be examined; the answer is then false.
bool SystemInstallerFiles::exists(const std::filesystem::path& path) const {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// Gives bare names, without "." and "..", in whatever order the file system has; installFrom sorts
// them for that reason.
std::vector<std::string> SystemInstallerFiles::entries(const std::filesystem::path& folder) const {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        names.push_back(utf8Text(it->path().filename()));
    }
    return names;
}

// `prefix` is a path with the beginning of the folder's name, to which 12 random letters or digits
// are added. The result has its symbolic links resolved, because install compares it as text with
// the mount points that hdiutil reports.
std::optional<fs::path> SystemInstallerFiles::makeFreshFolder(const std::string& prefix) {
    static constexpr std::string_view kLetters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937_64 random(seed());
    std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 12; ++i) {
            name += kLetters[pick(random)];
        }
        const fs::path folder = platform::pathFromUtf8(name);
        std::error_code error;
        // mkdir: fails for a name that exists, so the folder is new.
        if (fs::create_directory(folder, error)) {
            const fs::path resolved = fs::canonical(folder, error);
            // The folder exists by now, so a failure to resolve its path still returns it, under
            // the name it was created with.
            return error ? folder : resolved;
        }
        // Only a taken name is worth another try; an error such as a missing permission would come
        // back each time. For a folder that exists, create_directory returns false without an
        // error, which also leads to the next attempt.
        if (error && error != std::errc::file_exists) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Works within one volume only. A folder may be renamed onto an empty folder, which it replaces,
// but not onto one with content; moving old bundles aside relies on the first, restore must heed
// the second.
bool SystemInstallerFiles::rename(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::rename(from, to, error);
    return !error;
}

// fs::remove refuses a folder with content, and the is_directory test keeps a plain file at this
// path from being deleted.
bool SystemInstallerFiles::removeEmptyFolder(const fs::path& folder) {
    std::error_code error;
    return fs::is_directory(folder, error) && fs::remove(folder, error);
}

// The leading "=" tells codesign that the requirement itself follows, not the name of a file with
// one. It asks for a certificate chain that ends at Apple and a leaf certificate whose
// organizational unit is `teamId`.
std::string MacInstaller::requirement(const std::string& teamId) {
    return "=anchor apple generic and certificate leaf[subject.OU] = \"" + teamId + "\"";
}

MacInstaller::MacInstaller(std::shared_ptr<CommandRunner> runner,
                           std::shared_ptr<InstallerFiles> files, std::string teamId)
    : runner_(std::move(runner)), files_(std::move(files)), teamId_(std::move(teamId)) {}

// Once the mount folder exists, each outcome is kept in `result` instead of being returned at
// once, so that detaching, removing the folder and deleting the image happen on success and
// failure alike.
ApiResult MacInstaller::install(const codesign::HeldFile* held, const std::string& version) {
    if (!held) {
        return failure(kFailed, Settings::get_text("update_not_opened"));
    }
    const fs::path& image = held->path();
    // What an earlier attempt left mounted is no longer in the way, as the
    // update mounts at a folder of its own; it is detached as before.
    if (files_->exists(kVolume) && !detach(kVolume)) {
        LOG_INFO("MacInstaller: " + kVolume + " stays mounted");
    }
    // Beside the image, under a new name, so that no earlier mount can be at this place.
    const auto volume = files_->makeFreshFolder(utf8Text(image.parent_path() / "update-volume-"));
    if (!volume) {
        LOG_ERROR("MacInstaller: no folder to mount the update at in " +
                  utf8Text(image.parent_path()));
        removeAll(image);
        return failure(kFailed, Settings::get_text("update_not_opened"));
    }

    ApiResult result;
    // The -nobrowse and -noautoopen options keep the volume out of the Finder, and -plist makes
    // the output readable for reportedMountPoints.
    const CommandResult attached =
        runner_->run({"hdiutil", "attach", "-nobrowse", "-noautoopen", "-mountpoint",
                      utf8Text(*volume), "-plist", utf8Text(image)});
    if (attached.exitCode != 0) {
        LOG_ERROR("MacInstaller: hdiutil could not attach " + utf8Text(image));
        result = failure(kFailed, Settings::get_text("update_not_opened"));
    } else {
        // Only what is mounted at our own folder is ours to check and copy:
        // hdiutil may succeed and name another place (an image that was
        // attached already), which holds whatever it holds.
        const auto points = reportedMountPoints(attached.output);
        if (std::find(points.begin(), points.end(), utf8Text(*volume)) == points.end()) {
            LOG_ERROR("MacInstaller: hdiutil did not mount " + utf8Text(image) + " at " +
                      utf8Text(*volume) + " but at " + listedOrNothing(points));
            result = failure(kFailed, Settings::get_text("update_not_opened"));
        } else {
            result = installFrom(*volume, version);
        }
        // Tried whenever the attach reported success, even if our folder is not among the mount
        // points. A failure is only logged and does not change the result.
        if (!detach(*volume)) {
            LOG_ERROR("MacInstaller: " + utf8Text(*volume) + " could not be detached");
        }
    }
    // Never more than an empty folder: one still mounted stays as it is.
    if (!files_->removeEmptyFolder(*volume)) {
        LOG_INFO("MacInstaller: " + utf8Text(*volume) + " stays");
    }
    // After the detach, since a mounted volume reads from the image. It goes whatever the result,
    // so another attempt starts from a new download.
    removeAll(image);
    return result;
}

// Checks every bundle before the first is copied: one that fails refuses the whole set, and
// /Applications is still untouched then.
ApiResult MacInstaller::installFrom(const fs::path& volume, const std::string& version) {
    // Sorted, so that bundles are checked and copied in a stable order.
    std::vector<std::string> names = files_->entries(volume);
    std::sort(names.begin(), names.end());
    std::vector<std::string> bundles;
    for (const auto& name : names) {
        if (endsWith(name, ".app")) {
            bundles.push_back(name);
        }
    }
    for (const auto& name : bundles) {
        const fs::path bundle = volume / platform::pathFromUtf8(name);
        if (!signatureVerifies(bundle)) {
            LOG_ERROR("MacInstaller: the signature of " + utf8Text(bundle) + " does not verify");
            return failure(kUntrusted, Settings::get_text("update_not_verified_installed"));
        }
        const std::string found = bundleVersion(bundle);
        // Equal as texts, not as numbers: "1.3" does not match an announced "1.3.0", and a newer
        // version is refused like an older one.
        if (found != version) {
            LOG_ERROR("MacInstaller: " + utf8Text(bundle) + " is version " + found +
                      ", not the announced " + version);
            return failure(kUntrusted, Settings::get_text("update_not_announced_installed"));
        }
    }
    if (bundles.empty()) {
        return {{"code", 200}, {"message", "ok"}};
    }
    return replaceBundles(volume, bundles);
}

// One bundle's way into /Applications.
struct MacInstaller::Placement {
    fs::path copy;                  // the checked copy, in the staging folder
    fs::path target;                // its place in /Applications
    std::optional<fs::path> aside;  // where the bundle it replaces goes, if there is one
    // These two flags record which renames have happened. restore clears them as it undoes the
    // renames, and the cleanup in replaceBundles reads `oldAside` to tell whether a folder holds a
    // bundle.
    bool oldAside = false;          // the old bundle is at `aside`
    bool placed = false;            // the copy is at `target`
};

// Works in three steps: copy and check all bundles, swap them in by renames, then clean up or roll
// back. Until the first rename no installed bundle has been changed, so a failure up to there has
// nothing to put back.
ApiResult MacInstaller::replaceBundles(const fs::path& volume,
                                       const std::vector<std::string>& names) {
    const ApiResult notCopied =
        failure(kFailed, fillText(Settings::get_text("update_not_copied"), kApplications));
    // In /Applications itself, on the volume of the bundles' places, so that
    // a rename puts each copy there whole.
    const auto staging = files_->makeFreshFolder(kApplications + "/.Kestrix-update-");
    if (!staging) {
        LOG_ERROR("MacInstaller: no folder for the copies in " + kApplications);
        return notCopied;
    }

    std::vector<std::string> copy{"cp", "-R"};
    for (const auto& name : names) {
        copy.push_back(utf8Text(volume / platform::pathFromUtf8(name)));
    }
    // The staging folder comes last, as the target into which cp puts all the bundles before it.
    copy.push_back(utf8Text(*staging));
    bool ready = runner_->run(copy).exitCode == 0;
    if (!ready) {
        LOG_ERROR("MacInstaller: copying the bundles into " + utf8Text(*staging) + " failed");
    }
    // What is installed is the copy, so its seal is what must verify.
    std::vector<Placement> placements;
    // Only a placement that passed its checks gets into the list, so the loops below never meet a
    // half-prepared one.
    for (const auto& name : names) {
        if (!ready) {
            break;
        }
        Placement placement;
        placement.copy = *staging / platform::pathFromUtf8(name);
        placement.target = platform::pathFromUtf8(kApplications) / platform::pathFromUtf8(name);
        if (!signatureVerifies(placement.copy)) {
            LOG_ERROR("MacInstaller: the copy " + utf8Text(placement.copy) + " does not verify");
            ready = false;
            break;
        }
        // An empty folder of a new name, which the old bundle's rename
        // replaces: within /Applications, so a bundle that is not ours to
        // write (its ".." entry unchanged) can be moved aside all the same.
        if (files_->exists(placement.target)) {
            // For "X.app" the name is ".X.app.old-" and 12 random characters; the leading dot
            // hides it in the Finder.
            placement.aside = files_->makeFreshFolder(kApplications + "/." + name + ".old-");
            if (!placement.aside) {
                LOG_ERROR("MacInstaller: no name to put " + utf8Text(placement.target) +
                          " aside under");
                ready = false;
                break;
            }
        }
        placements.push_back(std::move(placement));
    }

    for (auto& placement : placements) {
        if (!ready) {
            break;
        }
        if (placement.aside) {
            // From here until the next rename there is no bundle at the target. The flag is set at
            // once, so that restore knows to put the old one back.
            placement.oldAside = files_->rename(placement.target, *placement.aside);
            if (!placement.oldAside) {
                LOG_ERROR("MacInstaller: " + utf8Text(placement.target) +
                          " could not be moved aside");
                ready = false;
                break;
            }
        }
        // The target's name is free by now, either because nothing was there or because the old
        // bundle has just moved.
        placement.placed = files_->rename(placement.copy, placement.target);
        if (!placement.placed) {
            LOG_ERROR("MacInstaller: " + utf8Text(placement.copy) + " could not be renamed to " +
                      utf8Text(placement.target));
            // The placement whose rename failed has its old bundle aside already, so it needs
            // restore as much as the ones before it.
            ready = false;
        }
    }

    std::string kept;
    if (!ready) {
        restore(placements);
    }
    // Must follow restore, which moves new bundles back into this folder.
    removeAll(*staging);
    for (const auto& placement : placements) {
        if (!placement.aside) {
            continue;
        }
        // restore has cleared `oldAside` for each bundle it put back, so a flag still set after a
        // failure marks a folder that must not be deleted. After a success the flag is set too,
        // but the old bundle is no longer needed and goes.
        if (!ready && placement.oldAside) {
            // The only copy of a bundle that could not be put back.
            if (kept.empty()) {
                // The message has room for one path, so it names the first; further ones stay on
                // disk as well and are in the log.
                kept = utf8Text(*placement.aside);
            }
        } else {
            removeAll(*placement.aside);
        }
    }
    if (!kept.empty()) {
        return failure(kFailed, fillText(Settings::get_text("update_not_restored"), kept));
    }
    return ready ? ApiResult{{"code", 200}, {"message", "ok"}} : notCopied;
}

// Undoes the renames from the last to the first. With two bundles where placing the second failed,
// the second only gets its old bundle back; the first has its new one moved to staging before the
// old one returns.
void MacInstaller::restore(std::vector<Placement>& placements) {
    for (auto it = placements.rbegin(); it != placements.rend(); ++it) {
        if (it->placed) {
            // The new bundle must leave first, since the old one cannot be renamed onto a folder
            // with content.
            it->placed = !files_->rename(it->target, it->copy);
            if (it->placed) {
                // The new bundle stays in place; the old one stays aside.
                LOG_ERROR("MacInstaller: " + utf8Text(it->target) + " could not be taken back");
                continue;
            }
        }
        if (it->oldAside) {
            it->oldAside = !files_->rename(*it->aside, it->target);
            if (it->oldAside) {
                LOG_ERROR("MacInstaller: " + utf8Text(it->target) + " could not be put back from " +
                          utf8Text(*it->aside));
            }
        }
    }
}

// Exit code 0 needs both an intact seal, nested code included, and a signature that meets the
// requirement for our team.
bool MacInstaller::signatureVerifies(const fs::path& bundle) const {
    return runner_
               ->run({"codesign", "--verify", "--deep", "--strict", "-R", requirement(teamId_),
                      utf8Text(bundle)})
               .exitCode == 0;
}

std::string MacInstaller::bundleVersion(const fs::path& bundle) const {
    const auto lines =
        runner_
            ->run({"/usr/libexec/PlistBuddy", "-c", "Print :CFBundleShortVersionString",
                   utf8Text(bundle / "Contents" / "Info.plist")})
            .lines();
    // The first line of the output is the version; no output gives an empty text.
    return lines.empty() ? std::string() : lines.front();
}

bool MacInstaller::detach(const fs::path& volume) const {
    return runner_->run({"hdiutil", "detach", utf8Text(volume)}).exitCode == 0;
}

// The exit code is ignored: what cannot be removed does not change the result of the update, and
// with -f a path that is already gone is no error.
void MacInstaller::removeAll(const fs::path& path) const {
    runner_->run({"rm", "-rf", utf8Text(path)});
}

}  // namespace kestrix
