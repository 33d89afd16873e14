// Starts request workers that are still asleep or mid-request, then ends the
// process the way the client does. Prints "ended" just before.

#include <chrono>
#include <cstdio>
#include <thread>

#include "src/api/ApiEvent.h"
#include "src/api/ApiThread.h"
#include "src/app/run.h"
#include "src/settings/Settings.h"

int main(int argc, char** argv) {
    using namespace kestrix;
    if (argc < 2) {
        return 64;
    }
    Settings::deploy.base_api = argv[1];  // a service that holds its answers back
    Settings::CA_BUNDLE_PATH = argc > 2 ? argv[2] : "";
    struct Sink final : EventTarget {
        void deliver(const ApiEvent&) override {}
    };
    static Sink sink;
    EventRegistry::add(&sink);
    for (int i = 0; i < 4; ++i) {
        ApiThread::start(EVENT_TIMER_ID, {{"cmd", "cmd_auto_logout"}, {"delay", 3600}}, &sink);
        ApiThread::start(EVENT_REQUEST_NODES_ID, nlohmann::ordered_json::object(), &sink);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::puts("ended");
    endProcess(0);
}
