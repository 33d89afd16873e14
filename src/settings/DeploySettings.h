#pragma once

// Values that a release sets and the code never holds: the service addresses
// and the three keys. They come from "deploy.json" in the resource base, each
// overridable by a KESTRIX_* environment variable.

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
