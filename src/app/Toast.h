#pragma once

// A desktop notification: shown at once, then left to the desktop. Nothing
// waits for it or reacts to it.
//
// Threads: UI thread only.

#include <functional>
#include <string>

namespace kestrix {

class Toast {
public:
    Toast() = delete;

    static void show(const std::string& message);

    // Replaces the desktop notification, for tests; an empty function puts it back.
    using Shower = std::function<void(const std::string& message)>;
    static void setShower(Shower shower);
};

}  // namespace kestrix
