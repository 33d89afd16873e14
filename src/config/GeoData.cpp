#include "src/config/GeoData.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "src/log/Log.h"
#include "src/platform/Platform.h"

namespace kestrix::geodata {
namespace fs = std::filesystem;
namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The 32 bytes of a key in deploy.json's form, or nothing.
std::optional<std::array<unsigned char, 32>> publicKeyBytes(const std::string& text) {
    if (text.size() != 44 || text[43] != '=' ||
        !std::all_of(text.begin(), text.begin() + 43, [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
        })) {
        return std::nullopt;
    }
    unsigned char decoded[33];
    if (EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(text.data()), 44) != 33) {
        return std::nullopt;
    }
    std::array<unsigned char, 32> key;
    std::copy(decoded, decoded + 32, key.begin());
    return key;
}

bool isHex64(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A name the download site serves at its top: no way out of it.
bool isPlainName(const std::string& s) {
    return !s.empty() && s.size() <= 128 && s.front() != '.' &&
           std::all_of(s.begin(), s.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                      c == '_';
           });
}

std::optional<std::string> readSmall(const fs::path& file, std::size_t limit) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text(limit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > limit) {
        return std::nullopt;
    }
    return text;
}

Check refused(std::string reason) {
    Check check;
    check.reason = std::move(reason);
    return check;
}

// Throws std::invalid_argument naming what is wrong.
Manifest parseManifest(const std::string& text) {
    const auto record = nlohmann::json::parse(text, nullptr, false);
    if (!record.is_object()) {
        throw std::invalid_argument("the manifest is not a JSON object");
    }
    const auto version = record.find("version");
    if (version == record.end() || !version->is_number_unsigned() ||
        version->get<std::uint64_t>() == 0) {
        throw std::invalid_argument("the manifest's \"version\" is not a positive whole number");
    }
    Manifest manifest;
    manifest.version = version->get<std::uint64_t>();
    for (const char* name : {kGeoIp, kGeoSite}) {
        const auto entry = record.find(name);
        if (entry == record.end() || !entry->is_object()) {
            throw std::invalid_argument(std::string("the manifest names no ") + name);
        }
        const auto file = entry->find("file");
        const auto size = entry->find("size");
        const auto sha = entry->find("sha256");
        if (file == entry->end() || !file->is_string() || !isPlainName(file->get<std::string>()) ||
            size == entry->end() || !size->is_number_unsigned() ||
            size->get<std::uint64_t>() > kFileLimit || sha == entry->end() || !sha->is_string() ||
            !isHex64(sha->get<std::string>())) {
            throw std::invalid_argument(std::string("the manifest's entry of ") + name +
                                        " is malformed");
        }
        manifest.files.push_back(
            {name, file->get<std::string>(), size->get<std::uint64_t>(), sha->get<std::string>()});
    }
    return manifest;
}

}  // namespace

bool signedBy(const std::string& message, const std::string& signature,
              const std::string& publicKeyBase64) {
    const auto keyBytes = publicKeyBytes(publicKeyBase64);
    if (!keyBytes || signature.size() != 64) {
        return false;
    }
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, keyBytes->data(), keyBytes->size()));
    std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
    if (!key || !context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

Check checkManifest(const std::string& text, const std::string& signature,
                    const std::string& publicKeyBase64, std::uint64_t inUse) {
    if (signature.empty()) {
        return refused("the manifest is unsigned");
    }
    if (!signedBy(text, signature, publicKeyBase64)) {
        return refused("the manifest's signature is not one of the deployment's geo key");
    }
    Check check;
    try {
        check.manifest = parseManifest(text);
    } catch (const std::invalid_argument& e) {
        return refused(e.what());
    }
    check.verdict = check.manifest.version > inUse ? Verdict::Accepted : Verdict::NotNewer;
    return check;
}

Check checkFolder(const fs::path& folder, const std::string& publicKeyBase64, std::uint64_t inUse) {
    const auto text = readSmall(folder / kFolderManifest, kManifestLimit);
    if (!text) {
        return refused("no readable manifest");
    }
    const auto signature = readSmall(folder / kFolderSignature, kSignatureLimit);
    Check check = checkManifest(*text, signature.value_or(""), publicKeyBase64, inUse);
    if (check.verdict != Verdict::Accepted) {
        return check;
    }
    for (const FileEntry& entry : check.manifest.files) {
        const fs::path file = folder / entry.name;
        std::error_code error;
        const auto size = fs::file_size(file, error);
        if (error) {
            return refused(entry.name + " is missing");
        }
        if (size != entry.size) {
            return refused(entry.name + " is " + std::to_string(size) +
                           " bytes, the manifest says " + std::to_string(entry.size));
        }
        try {
            if (sha256Hex(file) != entry.sha256) {
                return refused(entry.name + " does not match the manifest's SHA-256");
            }
        } catch (const std::runtime_error& e) {
            return refused(e.what());
        }
    }
    return check;
}

std::string sha256Hex(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
    if (!in || !context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("cannot read " + platform::utf8Text(file));
    }
    std::array<char, 64 * 1024> buffer;
    while (in) {
        in.read(buffer.data(), buffer.size());
        if (in.gcount() > 0) {
            EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
        }
    }
    if (in.bad()) {
        throw std::runtime_error("cannot read " + platform::utf8Text(file));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned int n = 0; n < length; ++n) {
        text += hex[digest[n] >> 4];
        text += hex[digest[n] & 15];
    }
    return text;
}

std::uint64_t shippedVersion(const fs::path& resourceFolder) {
    const auto text = readSmall(resourceFolder / kManifestName, kManifestLimit);
    if (!text) {
        return 0;
    }
    const auto record = nlohmann::json::parse(*text, nullptr, false);
    if (!record.is_object() || !record.contains("version") ||
        !record["version"].is_number_unsigned()) {
        return 0;
    }
    return record["version"].get<std::uint64_t>();
}

namespace {

// The folders under `geoFolder` named by a version, newest first.
std::vector<std::pair<std::uint64_t, fs::path>> versionFolders(const fs::path& geoFolder) {
    std::vector<std::pair<std::uint64_t, fs::path>> folders;
    std::error_code error;
    for (fs::directory_iterator it(geoFolder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = platform::utf8Text(it->path().filename());
        if (name.empty() || name.size() > 19 ||
            !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        folders.emplace_back(std::stoull(name), it->path());
    }
    std::sort(folders.rbegin(), folders.rend());
    return folders;
}

// The newest folder that passes every check and is newer than `shipped`; a
// folder that fails is removed, and logged when `log` says so.
std::optional<std::pair<std::uint64_t, fs::path>> newestGood(const fs::path& geoFolder,
                                                             std::uint64_t shipped,
                                                             const std::string& key, bool log) {
    for (const auto& [version, folder] : versionFolders(geoFolder)) {
        if (version <= shipped) {
            break;
        }
        const Check check = checkFolder(folder, key, shipped);
        // The version is also the folder's name, so that a folder renamed
        // to a higher number is not taken for a newer one.
        if (check.verdict == Verdict::Accepted && check.manifest.version == version) {
            return std::make_pair(version, folder);
        }
        if (log) {
            LOG_ERROR("geo data refused: " + platform::utf8Text(folder) + ": " +
                      (check.verdict == Verdict::Refused ? check.reason
                                                         : "its manifest names another version"));
        }
        std::error_code error;
        fs::remove_all(folder, error);
    }
    return std::nullopt;
}

}  // namespace

std::uint64_t versionInUse(const fs::path& geoFolder, const fs::path& resourceFolder,
                           const std::string& publicKeyBase64) {
    const std::uint64_t shipped = shippedVersion(resourceFolder);
    const auto newest = newestGood(geoFolder, shipped, publicKeyBase64, true);
    return newest ? newest->first : shipped;
}

void keepNewest(const fs::path& geoFolder, std::size_t count) {
    const auto folders = versionFolders(geoFolder);
    for (std::size_t n = count; n < folders.size(); ++n) {
        std::error_code error;
        fs::remove_all(folders[n].second, error);
    }
}

namespace {

// The core takes the relay's CA bundle from beside geoip.dat: a downloaded
// pair gets a copy of the shipped one, replaced whole whenever it differs,
// so the trust stays the installation's. True when the copy is in place or
// there is nothing to copy.
bool placeCaBundle(const fs::path& resourceFolder, const fs::path& folder) {
    const fs::path source = resourceFolder / "cacert.pem";
    const fs::path target = folder / "cacert.pem";
    std::error_code error;
    if (!fs::exists(source, error)) {
        return true;
    }
    const auto read = [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return in ? std::optional<std::string>(text.str()) : std::nullopt;
    };
    const auto wanted = read(source);
    if (!wanted) {
        return false;
    }
    if (fs::exists(target, error) && read(target) == wanted) {
        return true;
    }
    const fs::path temporary = folder / "cacert.pem.tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out.write(wanted->data(), static_cast<std::streamsize>(wanted->size())) ||
            !out.flush()) {
            return false;
        }
    }
    fs::rename(temporary, target, error);
    return !error;
}

}  // namespace

Pair choosePair(const fs::path& geoFolder, const fs::path& resourceFolder,
                const std::string& publicKeyBase64) {
    const std::uint64_t shipped = shippedVersion(resourceFolder);
    auto newest = newestGood(geoFolder, shipped, publicKeyBase64, true);
    if (newest && !placeCaBundle(resourceFolder, newest->second)) {
        LOG_ERROR("geo data: cannot copy the CA bundle beside " +
                  platform::utf8Text(newest->second));
        newest.reset();
    }
    if (newest) {
        const auto& [version, folder] = *newest;
        LOG_INFO("geo data in use: downloaded version " + std::to_string(version) + " in " +
                 platform::utf8Text(folder));
        return {folder / kGeoIp, folder / kGeoSite, version, true};
    }
    LOG_INFO("geo data in use: shipped" +
             (shipped ? " version " + std::to_string(shipped) : std::string()) + " in " +
             platform::utf8Text(resourceFolder));
    return {resourceFolder / kGeoIp, resourceFolder / kGeoSite, shipped, false};
}

}  // namespace kestrix::geodata
