#pragma once

// Values that a release sets and the code never holds: the service addresses,
// the three keys, the publisher that updates must come from and the key
// that signs fresh geo data. They come
// from "deploy.json" in the resource base, each overridable by a KESTRIX_*
// environment variable.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace kestrix {

struct DeploySettings {
    std::string base_api;        // https URL of the service API, ending in /v2
    std::string html_api;        // https URL of the download site, ending in "/"
    std::string service_domain;  // the domain that both hosts belong to
    std::string common_key;      // 16 ASCII characters
    std::string core_key;        // 16 ASCII characters
    std::string access_key;      // 9 ASCII characters
    // The common name in the subject of the certificate that signs the
    // Windows installer; no other signer's installer is run.
    std::string windows_signer;
    // The team identifier that Apple issued to the publisher of the macOS
    // bundles: 10 upper-case letters and digits.
    std::string mac_team_id;
    // The Ed25519 public key that signs the geo data offered on the download
    // site (docs/geo-updates.md): Base64 of its 32 bytes.
    std::string geo_key;

    using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

    // Throws DeploySettingError naming the first setting that is missing or
    // malformed.
    static DeploySettings load(const std::filesystem::path& resourceBase, const EnvLookup& env);
};

class DeploySettingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The resource base: KESTRIX_RESOURCE_BASE when set, the installation's data
// folder when installed, otherwise the working directory.
std::filesystem::path resourceBase();

}  // namespace kestrix
