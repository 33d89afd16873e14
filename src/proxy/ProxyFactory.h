#pragma once

#include <filesystem>
#include <memory>

#include "src/proxy/Proxy.h"

namespace kestrix {

class ProxyFactory {
public:
    ProxyFactory() = delete;

    // A new setter for the platform of `Settings::profile`: WinProxy on
    // Windows, MacProxy on macOS, LinuxProxy on Linux.
    static std::unique_ptr<Proxy> createProxy();

    // The file in which each setter keeps the user's own setting while ours
    // is in place: "system-proxy.json" in the hidden folder of `Settings`.
    static std::filesystem::path memoryFile();
};

}  // namespace kestrix
