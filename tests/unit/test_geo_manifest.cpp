#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "src/config/GeoData.h"
#include "tests/support/TempHome.h"

namespace kestrix {
namespace {
namespace fs = std::filesystem;
using geodata::Verdict;

// An Ed25519 key pair made for the test: signs, and gives its public half in
// deploy.json's form.
class TestKey {
public:
    TestKey() {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY* made = nullptr;
        if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
            EVP_PKEY_keygen(context.get(), &made) != 1) {
            throw std::runtime_error("no Ed25519 key");
        }
        key_.reset(made);
    }

    std::string sign(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        EVP_MD_CTX_free);
        std::string signature(64, '\0');
        std::size_t length = signature.size();
        if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()),
                           &length, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) != 1) {
            throw std::runtime_error("cannot sign");
        }
        return signature;
    }

    std::string publicKey() const {
        unsigned char raw[32];
        std::size_t length = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_.get(), raw, &length);
        unsigned char text[45];
        EVP_EncodeBlock(text, raw, 32);
        return std::string(reinterpret_cast<char*>(text), 44);
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

const std::string kGeoIp = "kestrix-geoip 1\nprivate 127.0.0.1/32\n";
const std::string kGeoSite = "kestrix-geosite 1\ncategory-ads full:new-ads.test\n";

std::string manifestOf(std::uint64_t version, const fs::path& folder) {
    nlohmann::ordered_json manifest{{"version", version}};
    for (const char* name : {geodata::kGeoIp, geodata::kGeoSite}) {
        manifest[name] = {{"file", std::string(name) + "-" + std::to_string(version)},
                          {"size", fs::file_size(folder / name)},
                          {"sha256", geodata::sha256Hex(folder / name)}};
    }
    return manifest.dump(1) + "\n";
}

// A folder as the update leaves it: the pair, its manifest of `version` and
// the manifest's signature by `signer`.
void writePair(const fs::path& folder, std::uint64_t version, const TestKey& signer) {
    fs::create_directories(folder);
    test::writeFile(folder / geodata::kGeoIp, kGeoIp);
    test::writeFile(folder / geodata::kGeoSite, kGeoSite);
    const std::string manifest = manifestOf(version, folder);
    test::writeFile(folder / geodata::kFolderManifest, manifest);
    test::writeFile(folder / geodata::kFolderSignature, signer.sign(manifest));
}

TEST(GeoManifest, FolderIsAcceptedOnlyWhenSignedByTheKeyWholeAndNewer) {
    const TestKey deployment;
    const TestKey other;
    struct Case {
        const char* name;
        std::uint64_t version;
        std::function<void(const fs::path&)> spoil;
        Verdict verdict;
        const char* reason;
    };
    const auto flipByte = [](const fs::path& folder) {
        std::string bytes = test::readFile(folder / geodata::kGeoSite);
        bytes[bytes.size() / 2] ^= 1;
        test::writeFile(folder / geodata::kGeoSite, bytes);
    };
    const Case cases[] = {
        {"good", 7, [](const fs::path&) {}, Verdict::Accepted, ""},
        {"a file damaged", 7, flipByte, Verdict::Refused, "geosite.dat does not match"},
        {"signed by another key", 7,
         [&](const fs::path& folder) {
             test::writeFile(folder / geodata::kFolderSignature,
                             other.sign(test::readFile(folder / geodata::kFolderManifest)));
         },
         Verdict::Refused, "not one of the deployment's geo key"},
        {"unsigned", 7,
         [](const fs::path& folder) { fs::remove(folder / geodata::kFolderSignature); },
         Verdict::Refused, "unsigned"},
        {"the manifest changed after signing", 7,
         [](const fs::path& folder) {
             std::string text = test::readFile(folder / geodata::kFolderManifest);
             text.replace(text.find("\"version\": 7"), 12, "\"version\": 9");
             test::writeFile(folder / geodata::kFolderManifest, text);
         },
         Verdict::Refused, "not one of the deployment's geo key"},
        {"a truncated download", 7,
         [](const fs::path& folder) {
             fs::resize_file(folder / geodata::kGeoIp, kGeoIp.size() - 3);
         },
         Verdict::Refused, "geoip.dat is 34 bytes, the manifest says 37"},
        {"the version in use", 5, [](const fs::path&) {}, Verdict::NotNewer, ""},
        {"an older version", 4, [](const fs::path&) {}, Verdict::NotNewer, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        writePair(dir.path(), c.version, deployment);
        c.spoil(dir.path());
        const geodata::Check check = geodata::checkFolder(dir.path(), deployment.publicKey(), 5);
        EXPECT_EQ(check.verdict, c.verdict) << check.reason;
        EXPECT_NE(check.reason.find(c.reason), std::string::npos) << check.reason;
    }
}

TEST(GeoManifest, ManifestsOfAnotherFormAreRefusedThoughSigned) {
    const TestKey key;
    const std::string sha(64, 'a');
    const std::string entries =
        R"("geoip.dat": {"file": "geoip-2.dat", "size": 1, "sha256": ")" + sha +
        R"("}, "geosite.dat": {"file": "geosite-2.dat", "size": 1, "sha256": ")" + sha + "\"}";
    const std::pair<std::string, const char*> cases[] = {
        {"[]", "not a JSON object"},
        {"{" + entries + "}", "\"version\""},
        {R"({"version": -2, )" + entries + "}", "\"version\""},
        {R"({"version": 2, "geoip.dat": {"file": "geoip-2.dat", "size": 1, "sha256": ")" + sha +
             "\"}}",
         "names no geosite.dat"},
        // A served name that leaves the download site's folder.
        {R"({"version": 2, )" +
             std::string(entries).replace(entries.find("geoip-2.dat"), 11, "../x.dat") + "}",
         "entry of geoip.dat is malformed"},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        const auto check = geodata::checkManifest(text, key.sign(text), key.publicKey(), 0);
        EXPECT_EQ(check.verdict, Verdict::Refused);
        EXPECT_NE(check.reason.find(reason), std::string::npos) << check.reason;
    }
    const std::string good = R"({"version": 2, )" + entries + "}";
    EXPECT_EQ(geodata::checkManifest(good, key.sign(good), key.publicKey(), 0).verdict,
              Verdict::Accepted);
}

TEST(GeoManifest, CoreStartsOnTheNewestGoodDownloadElseTheShippedPair) {
    const TestKey key;
    test::TempDir home;
    const fs::path geo = home.path() / "geo";
    const fs::path shipped = home.path() / "linux";
    fs::create_directories(shipped);

    writePair(geo / "3", 3, key);
    writePair(geo / "4", 4, key);
    auto pair = geodata::choosePair(geo, shipped, key.publicKey());
    EXPECT_TRUE(pair.downloaded);
    EXPECT_EQ(pair.version, 4u);
    EXPECT_EQ(pair.geosite, geo / "4" / "geosite.dat");

    // Damaged on disk since: refused, removed, and the one before serves.
    test::writeFile(geo / "4" / "geoip.dat", "kestrix-geoip 1\n");
    pair = geodata::choosePair(geo, shipped, key.publicKey());
    EXPECT_EQ(pair.version, 3u);
    EXPECT_FALSE(fs::exists(geo / "4"));

    // A good folder renamed to a higher version is not taken for it.
    fs::rename(geo / "3", geo / "9");
    pair = geodata::choosePair(geo, shipped, key.publicKey());
    EXPECT_FALSE(pair.downloaded);

    // A release that ships newer data than the download wins over it.
    writePair(geo / "6", 6, key);
    test::writeFile(shipped / geodata::kManifestName, R"({"version": 8})");
    pair = geodata::choosePair(geo, shipped, key.publicKey());
    EXPECT_FALSE(pair.downloaded);
    EXPECT_EQ(pair.version, 8u);
    EXPECT_EQ(pair.geoip, shipped / "geoip.dat");
    EXPECT_EQ(geodata::versionInUse(geo, shipped, key.publicKey()), 8u);

    // Another deployment's key takes none of ours.
    fs::remove(shipped / geodata::kManifestName);
    EXPECT_TRUE(geodata::choosePair(geo, shipped, key.publicKey()).downloaded);
    EXPECT_FALSE(geodata::choosePair(geo, shipped, TestKey().publicKey()).downloaded);
}

}  // namespace
}  // namespace kestrix
