#include "src/api/GeoUpdate.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "src/api/Api.h"
#include "src/config/GeoData.h"
#include "src/log/Log.h"
#include "src/platform/Platform.h"
#include "src/settings/Settings.h"

namespace kestrix {
namespace fs = std::filesystem;
namespace {

// A refusal of what the site sent, as opposed to a failure to reach it.
class Refusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `url` into memory; nothing when the site has no such file. Throws Refusal
// for an answer over `limit`, std::runtime_error when the site cannot be
// reached.
std::optional<std::string> fetchSmall(const std::string& url, std::size_t limit) {
    std::string body;
    bool tooLarge = false;
    ApiResult result;
    try {
        result = Api::download(url, [&](const char* data, std::size_t size) {
            tooLarge = tooLarge || body.size() + size > limit;
            if (!tooLarge) {
                body.append(data, size);
            }
            return !tooLarge;
        });
    } catch (const std::runtime_error&) {
        if (tooLarge) {
            throw Refusal(url + " is over " + std::to_string(limit) + " bytes");
        }
        throw;
    }
    if (resultCode(result) != 200) {
        return std::nullopt;
    }
    return body;
}

// `url` into `file`, refused as soon as it grows past `size`.
void fetchFile(const std::string& url, const fs::path& file, std::uint64_t size) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::runtime_error("cannot write " + platform::utf8Text(file));
    }
    std::uint64_t written = 0;
    bool tooLarge = false;
    ApiResult result;
    try {
        result = Api::download(url, [&](const char* data, std::size_t count) {
            written += count;
            tooLarge = written > size;
            return !tooLarge &&
                   static_cast<bool>(out.write(data, static_cast<std::streamsize>(count)));
        });
    } catch (const std::runtime_error&) {
        if (tooLarge) {
            throw Refusal(url + " is larger than the manifest says");
        }
        throw;
    }
    if (resultCode(result) != 200) {
        throw Refusal(url + " is not offered");
    }
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + platform::utf8Text(file));
    }
}

void writeBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush()) {
        throw std::runtime_error("cannot write " + platform::utf8Text(file));
    }
}

// Removed when it goes, unless it was renamed into place.
class IncomingFolder {
public:
    explicit IncomingFolder(const fs::path& parent) {
        std::random_device random;
        path_ = parent / ("incoming-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(path_);
    }
    ~IncomingFolder() {
        std::error_code error;
        fs::remove_all(path_, error);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// What an earlier client left when it ended mid-download.
void removeStaleIncoming(const fs::path& geoFolder) {
    const auto limit = fs::file_time_type::clock::now() - std::chrono::hours(1);
    std::error_code error;
    for (fs::directory_iterator it(geoFolder, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code inner;
        if (it->path().filename().string().rfind("incoming-", 0) == 0 &&
            fs::last_write_time(it->path(), inner) < limit && !inner) {
            fs::remove_all(it->path(), inner);
        }
    }
}

GeoUpdate::Outcome check(const GeoUpdate::Place& place) {
    const std::string& key = place.key;
    const std::string& site = place.site;
    const fs::path& geoFolder = place.folder;
    const auto manifest = fetchSmall(site + geodata::kManifestName, geodata::kManifestLimit);
    if (!manifest) {
        LOG_INFO("geo data update: the download site offers none");
        return GeoUpdate::Outcome::NotOffered;
    }
    const std::string signature =
        fetchSmall(site + geodata::kSignatureName, geodata::kSignatureLimit).value_or("");

    platform::createPrivateDirectories(geoFolder);
    removeStaleIncoming(geoFolder);
    const std::uint64_t inUse = geodata::versionInUse(geoFolder, place.resources, key);
    const geodata::Check offered = geodata::checkManifest(*manifest, signature, key, inUse);
    if (offered.verdict == geodata::Verdict::Refused) {
        throw Refusal(offered.reason);
    }
    if (offered.verdict == geodata::Verdict::NotNewer) {
        LOG_DEBUG("geo data update: version " + std::to_string(offered.manifest.version) +
                  " is no newer than " + std::to_string(inUse));
        return GeoUpdate::Outcome::NotNewer;
    }

    const IncomingFolder incoming(geoFolder);
    writeBytes(incoming.path() / geodata::kFolderManifest, *manifest);
    writeBytes(incoming.path() / geodata::kFolderSignature, signature);
    for (const geodata::FileEntry& entry : offered.manifest.files) {
        fetchFile(site + entry.file, incoming.path() / entry.name, entry.size);
    }
    const geodata::Check whole = geodata::checkFolder(incoming.path(), key, inUse);
    if (whole.verdict != geodata::Verdict::Accepted) {
        throw Refusal(whole.reason);
    }
    const fs::path target = geoFolder / std::to_string(whole.manifest.version);
    std::error_code error;
    fs::remove_all(target, error);
    fs::rename(incoming.path(), target);
    // The pair before stays while a running core may hold it open.
    geodata::keepNewest(geoFolder, 2);
    LOG_INFO("geo data update accepted: version " + std::to_string(whole.manifest.version) +
             ", for the core's next start");
    return GeoUpdate::Outcome::Installed;
}

}  // namespace

fs::path GeoUpdate::folder() {
    return Settings::VPN_CONFIG_DIR / "geo";
}

GeoUpdate::Place GeoUpdate::Place::current() {
    return {Settings::deploy.html_api, Settings::deploy.geo_key, GeoUpdate::folder(),
            Settings::VPN_RES_PATH};
}

GeoUpdate::Outcome GeoUpdate::checkOnce(const Place& place) {
    try {
        return check(place);
    } catch (const Refusal& e) {
        LOG_ERROR(std::string("geo data update refused: ") + e.what() + "; the files in use stay");
        return Outcome::Refused;
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("geo data update failed: ") + e.what());
        return Outcome::Failed;
    }
}

void GeoUpdate::startDaily(std::shared_ptr<const Clock> clock) {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) {
        return;
    }
    std::thread([clock, place = Place::current()] {
        for (;;) {
            checkOnce(place);
            // Bounded steps against the wall clock, as the request timer
            // sleeps: a suspended machine checks soon after it wakes.
            const auto target = clock->now() + std::chrono::hours(24);
            for (auto now = clock->now(); now < target; now = clock->now()) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(target - now);
                clock->sleepFor(std::min<std::chrono::milliseconds>(
                    left + std::chrono::milliseconds(1), std::chrono::minutes(1)));
            }
        }
    }).detach();
}

}  // namespace kestrix
