#pragma once

// Where the core finds deploy.json, which holds the core key (the key may
// also come from KESTRIX_CORE_KEY, as for the client):
//  1. KESTRIX_RESOURCE_BASE when it is set;
//  2. else the first folder holding deploy.json on the way up from the
//     executable's own folder (installed: <data>/kestrix/linux/kestrix finds
//     <data>/kestrix/deploy.json; in a build tree, the source tree's);
//  3. else the working directory, which the core inherits from the client
//     and which is the client's resource base outside an installation.

#include <filesystem>

#include "src/settings/DeploySettings.h"

namespace kestrix::core {

class DeployLocation {
public:
    static std::filesystem::path find(const std::filesystem::path& executable,
                                      const DeploySettings::EnvLookup& env);
};

}  // namespace kestrix::core
