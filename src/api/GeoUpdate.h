#pragma once

// The check of the download site for fresher geo data: the signed manifest
// first, and only when it is the deployment's and newer than the pair in
// use, the two files, into a folder of their own under the hidden folder's
// "geo" (src/config/GeoData.h). The pair is written under a temporary
// folder name and renamed to its version only once every check has passed,
// so a half-written or refused pair is never chosen. The core takes it at
// its next start (Config::refreshGeoData); a running core is left alone.
//
// Called on a worker thread; touches no UI and posts nothing: the outcome
// is one log line.

#include <filesystem>
#include <memory>

#include "src/settings/Clock.h"

namespace kestrix {

class GeoUpdate {
public:
    enum class Outcome { Installed, NotNewer, NotOffered, Refused, Failed };

    // One check against Settings::deploy's download site and geo key.
    static Outcome checkOnce();

    // The first call starts a detached thread that checks at once and then
    // every 24 hours of `clock`; later calls do nothing.
    static void startDaily(std::shared_ptr<const Clock> clock = Clock::wall());

    // The folder that downloaded pairs go into.
    static std::filesystem::path folder();
};

}  // namespace kestrix
