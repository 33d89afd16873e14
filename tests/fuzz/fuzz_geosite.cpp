// The geosite data file: a fault is a std::runtime_error naming the line,
// and every rule read matches host names without fault.

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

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
    for (const char* name : {"cn", "category-ads", "test"}) {
        if (const GeoSite::Category* category = geo.category(name)) {
            for (const auto& rule : *category) {
                if (rule.value.empty()) {
                    std::abort();
                }
                GeoSite::matches(*category, rule.value);
                GeoSite::matches(*category, "www." + rule.value);
            }
            GeoSite::matches(*category, GeoSite::normalize("Ads.Example.CN."));
        }
    }
    return 0;
}
