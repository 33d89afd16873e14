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
#include <string>

#include "src/settings/Clock.h"

namespace kestrix {

class GeoUpdate {
public:
    enum class Outcome { Installed, NotNewer, NotOffered, Refused, Failed };

    // What a check needs of Settings, copied on the thread that starts it so
    // that the worker reads no shared value.
    struct Place {
        std::string site;                 // the download site, ending in "/"
        std::string key;                  // the deployment's geo key
        std::filesystem::path folder;     // where downloaded pairs go
        std::filesystem::path resources;  // the shipped pair's folder
        static Place current();           // from Settings
    };

    // One check against the download site.
    static Outcome checkOnce(const Place& place = Place::current());

    // The first call starts a detached thread that checks at once and then
    // every 24 hours of `clock`; later calls do nothing. Call on the UI
    // thread.
    static void startDaily(std::shared_ptr<const Clock> clock = Clock::wall());

    // The folder that downloaded pairs go into.
    static std::filesystem::path folder();
};

}  // namespace kestrix
