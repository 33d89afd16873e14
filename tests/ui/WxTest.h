#pragma once

// In-process toolkit tests: each test program runs on an Xvfb display of its
// own, opened by the shared main in WxTest.cpp, and waits by running the
// toolkit's loop.

#include <wx/app.h>

#include <chrono>
#include <thread>

namespace kestrix::test {

// Runs the toolkit's loop until `condition` holds or `limit` passes.
template <typename Condition>
bool pumpUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        wxTheApp->ProcessPendingEvents();
        wxTheApp->Yield(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline void pumpFor(std::chrono::milliseconds time) {
    pumpUntil([] { return false; }, time);
}

}  // namespace kestrix::test
