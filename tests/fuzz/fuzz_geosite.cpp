// The geosite data file, as text or as a GeoSiteList: a fault is a
// std::runtime_error naming the line or entry, and a category read matches
// host names without fault: fixed ones, and every word of the file itself,
// alone and with a name below it.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/GeoSite.h"

using kestrix::core::GeoSite;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    GeoSite geo;
    try {
        geo = GeoSite::parse(text);
    } catch (const std::runtime_error&) {
        return 0;
    }
    std::vector<std::string> words;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = std::min(text.find_first_of(" \t\r\n:", at), text.size());
        if (end > at) {
            words.push_back(GeoSite::normalize(text.substr(at, end - at)));
        }
        at = end + 1;
    }
    for (const char* name : {"cn", "category-ads", "test"}) {
        if (const GeoSite::Category* category = geo.category(name)) {
            if (category->size() == 0) {
                std::abort();
            }
            for (const std::string& word : words) {
                GeoSite::matches(*category, word);
                GeoSite::matches(*category, "www." + word);
            }
            GeoSite::matches(*category, GeoSite::normalize("Ads.Example.CN."));
        }
    }
    return 0;
}
