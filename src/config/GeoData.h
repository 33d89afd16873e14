#pragma once

// Fresh geo data for the core: the signed manifest that the download site
// offers, its check, and the choice of the pair the core starts on
// (docs/geo-updates.md has the served form and the rules).
//
// A pair of files in the hidden folder is used only while its manifest
// carries a valid Ed25519 signature of the deployment's geo key and both
// files are the size and SHA-256 the manifest names; it is checked again at
// every choice, so a file damaged on disk falls back to the shipped pair.
// Functions over files, safe on any thread; only `versionInUse` and
// `choosePair` log, and only they remove what fails.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrix::geodata {

// The names on the download site, under the deployment's html_api.
inline constexpr const char* kManifestName = "geo-manifest.json";
inline constexpr const char* kSignatureName = "geo-manifest.sig";
// The names of a pair, in the manifest and in a folder of ours.
inline constexpr const char* kGeoIp = "geoip.dat";
inline constexpr const char* kGeoSite = "geosite.dat";
// A folder of the hidden geo folder holds the manifest and its signature
// under these names beside the pair.
inline constexpr const char* kFolderManifest = "manifest.json";
inline constexpr const char* kFolderSignature = "manifest.sig";

// Larger answers are refused while they arrive.
inline constexpr std::size_t kManifestLimit = 64 * 1024;
inline constexpr std::size_t kSignatureLimit = 1024;
inline constexpr std::uint64_t kFileLimit = std::uint64_t(256) << 20;

struct FileEntry {
    std::string name;  // kGeoIp or kGeoSite
    std::string file;  // its plain file name on the download site
    std::uint64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits
};

struct Manifest {
    std::uint64_t version = 0;
    std::vector<FileEntry> files;  // geoip.dat, then geosite.dat
};

enum class Verdict { Accepted, NotNewer, Refused };

struct Check {
    Verdict verdict = Verdict::Refused;
    Manifest manifest;   // set unless Refused
    std::string reason;  // why Refused, for one log line
};

// Base64 (strict, 44 characters) of a 32-byte Ed25519 public key: the form
// of deploy.json's "geo_key".
bool signedBy(const std::string& message, const std::string& signature,
              const std::string& publicKeyBase64);

// The manifest's text and signature: the signature is checked first, then
// the form, then the version against `inUse` (a version no newer is
// NotNewer).
Check checkManifest(const std::string& text, const std::string& signature,
                    const std::string& publicKeyBase64, std::uint64_t inUse);

// A folder holding kFolderManifest, kFolderSignature, kGeoIp and kGeoSite:
// checkManifest, then each file's size and SHA-256.
Check checkFolder(const std::filesystem::path& folder, const std::string& publicKeyBase64,
                  std::uint64_t inUse);

// The lower-case hex SHA-256 of a file; throws std::runtime_error when it
// cannot be read.
std::string sha256Hex(const std::filesystem::path& file);

// The version of the shipped pair: the "version" of an unsigned
// geo-manifest.json beside it when a release ships one, else 0.
std::uint64_t shippedVersion(const std::filesystem::path& resourceFolder);

// The version that a newer offer must pass: that of the newest folder under
// `geoFolder` that passes checkFolder, or of the shipped pair when it is
// newer or no folder passes. A folder that fails is logged and removed.
std::uint64_t versionInUse(const std::filesystem::path& geoFolder,
                           const std::filesystem::path& resourceFolder,
                           const std::string& publicKeyBase64);

// Removes all but the `count` newest folders under `geoFolder`; one that
// cannot go yet (a core holds its files open on Windows) goes later.
void keepNewest(const std::filesystem::path& geoFolder, std::size_t count);

struct Pair {
    std::filesystem::path geoip;
    std::filesystem::path geosite;
    std::uint64_t version = 0;  // 0: the shipped pair without a version
    bool downloaded = false;
};

// The pair for the core's next start: the newest folder under `geoFolder`
// (named by its version) that passes checkFolder and is newer than the
// shipped pair, else the shipped pair of `resourceFolder`. A folder that
// fails is logged and removed. As the core reads the relay's CA bundle from
// beside geoip.dat, the chosen download gets a copy of the resource folder's
// cacert.pem. Logs one line naming the pair chosen.
Pair choosePair(const std::filesystem::path& geoFolder, const std::filesystem::path& resourceFolder,
                const std::string& publicKeyBase64);

}  // namespace kestrix::geodata
