#pragma once

#include <string>

#include "src/settings/DeploySettings.h"

namespace kestrix {

// The start-up steps that come before any window: the identity, NO_PROXY for
// the service domain, the core cipher, the platform profile and the logger.
// Runs on the main thread before any other thread exists.
void earlyInitialisation(const DeploySettings& deploySettings);

// Sets NO_PROXY (both spellings) so that every host of `domain` is reached
// directly whatever proxy the environment names; the user's entries stay.
void exemptFromProxy(const std::string& domain);

// `existing` (a NO_PROXY list) extended so that every host of `domain` is
// reached directly; entries already present are kept as they are.
std::string extendNoProxy(const std::string& existing, const std::string& domain);

}  // namespace kestrix
