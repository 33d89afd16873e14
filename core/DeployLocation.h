#pragma once

// Where the core finds deploy.json, which holds the core key (the key may
// also come from KESTRIX_CORE_KEY, as for the client):
//  1. KESTRIX_RESOURCE_BASE when it is set;
//  2. else the first folder holding deploy.json on the way up from the
//     executable's own folder (in a build tree, the source tree's; a copy in
//     a resource folder, <base>/linux/kestrix, finds <base>/deploy.json);
//  3. else, for a core installed as <prefix>/lib/kestrix/kestrix, the
//     installation's data folder <prefix>/share/kestrix when it holds
//     deploy.json (the client starts it through a link in its resource
//     folder, but the executable's path is the link's target);
//  4. else the working directory, which the core inherits from the client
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
