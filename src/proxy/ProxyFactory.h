#pragma once

#include <memory>

#include "src/proxy/Proxy.h"

namespace kestrix {

class ProxyFactory {
public:
    ProxyFactory() = delete;

    // A new setter for the platform of `Settings::profile`: WinProxy on
    // Windows, MacProxy on macOS, LinuxProxy on Linux.
    static std::unique_ptr<Proxy> createProxy();
};

}  // namespace kestrix
