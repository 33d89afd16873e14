// Start-up benchmark: starts the client and a bare wxWidgets frame in turn,
// and prints for each the time from launch until its frame is mapped and its
// resident memory once it is up. The client's service request is pointed at
// a port that refuses at once, so it costs nothing.
//
// A third program, the bare frame after the network side of start-up
// (libcurl and OpenSSL loaded and initialised, the same refused request),
// shows the floor that the request sets; the client's cost beyond it is its
// own. One round goes uncounted first: the first GTK program on a fresh
// display probes the GL visuals (loading Mesa and LLVM, some 50 MB and 200 ms)
// and leaves the answer on the root window for every later one.
//
// Usage: startup [ROUNDS] [--wine BUILD]   (needs DISPLAY, e.g. under xvfb-run)
// With --wine, both are the Windows programs of the Windows build folder
// BUILD, run under Wine (the client from BUILD/dist).

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/BuildPaths.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
namespace paths = kestrix::test::paths;
using Clock = std::chrono::steady_clock;

struct Sample {
    double mapMs = -1;
    long rssKb = -1;
};

long residentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

bool titled(Display* display, Window window, const std::string& title) {
    char* name = nullptr;
    const bool match = XFetchName(display, window, &name) && name && title == name;
    if (name) {
        XFree(name);
    }
    return match;
}

// Launches argv and waits for a top-level window named `title` to be mapped.
Sample measure(Display* display, const std::vector<std::string>& argv, const std::string& title,
               const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env(extraEnv);
    for (char** it = environ; *it; ++it) {
        env.emplace_back(*it);
    }
    std::vector<char*> args, envp;
    for (auto& a : const_cast<std::vector<std::string>&>(argv)) args.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    args.push_back(nullptr);
    envp.push_back(nullptr);

    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, True);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
        std::perror(args[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);

    Sample sample;
    const auto limit = start + std::chrono::seconds(20);
    while (Clock::now() < limit && sample.mapMs < 0) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && titled(display, event.xmap.window, title)) {
                sample.mapMs =
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            }
        }
        usleep(1000);
    }
    usleep(500 * 1000);  // let it settle before reading its memory
    sample.rssKb = residentKb(pid);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    return sample;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    std::string wineBuild;  // the Windows build folder, when measuring under Wine
    for (int n = 1; n < argc; ++n) {
        if (std::string(argv[n]) == "--wine" && n + 1 < argc) {
            wineBuild = argv[++n];
        } else {
            rounds = std::max(1, std::atoi(argv[n]));
        }
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "startup: no display (run it under xvfb-run)\n");
        return 1;
    }
    char homeTemplate[] = "/tmp/kestrix-bench-XXXXXX";
    const fs::path home = mkdtemp(homeTemplate);
    std::vector<std::string> clientEnv = {"HOME=" + home.string(),
                                          "KESTRIX_BASE_API=https://127.0.0.1:1/v2"};
    std::vector<std::string> bareEnv;
    std::vector<std::string> client = {std::string(paths::binaryDir) + "/kestrix-client"};
    std::vector<std::string> bare = {std::string(paths::binaryDir) + "/bench/bare-frame"};
    std::vector<std::string> bareRequest = {std::string(paths::binaryDir) +
                                            "/bench/bare-frame-request"};
    if (wineBuild.empty()) {
        clientEnv.push_back(std::string("KESTRIX_RESOURCE_BASE=") + paths::sourceDir);
    } else {
        // Both programs as Windows programs, in the Windows build's Wine
        // prefix; the client from its installed form.
        const std::string wine = std::string(paths::sourceDir) + "/tests/windows/wine-run";
        client = {wine, wineBuild + "/dist/kestrix-client.exe"};
        bare = {wine, wineBuild + "/bench/bare-frame.exe"};
        bareRequest.clear();  // not built for Windows
        clientEnv.push_back("KESTRIX_WINEPREFIX=" + wineBuild + "/wineprefix");
        bareEnv.push_back("KESTRIX_WINEPREFIX=" + wineBuild + "/wineprefix");
    }

    std::vector<double> clientMs, bareMs, clientKb, bareKb, requestMs, requestKb;
    for (int round = 0; round <= rounds; ++round) {  // round 0 is the warm-up
        const Sample c = measure(display, client, "Kestrix", clientEnv);
        const Sample b = measure(display, bare, "BareFrame", bareEnv);
        Sample r;
        if (!bareRequest.empty()) {
            r = measure(display, bareRequest, "BareFrameRequest", clientEnv);
        }
        if (c.mapMs < 0 || b.mapMs < 0 || (!bareRequest.empty() && r.mapMs < 0)) {
            std::fprintf(stderr, "startup: a frame did not appear in round %d\n", round);
            return 1;
        }
        if (round == 0) {
            continue;
        }
        clientMs.push_back(c.mapMs);
        bareMs.push_back(b.mapMs);
        clientKb.push_back(static_cast<double>(c.rssKb));
        bareKb.push_back(static_cast<double>(b.rssKb));
        requestMs.push_back(r.mapMs);
        requestKb.push_back(static_cast<double>(r.rssKb));
    }
    fs::remove_all(home);
    XCloseDisplay(display);

    const double cm = median(clientMs), bm = median(bareMs);
    const double ck = median(clientKb), bk = median(bareKb);
    std::printf("rounds: %d (medians, after one warm-up round)\n", rounds);
    std::printf("%-20s %12s %12s\n", "", "mapped ms", "RSS KiB");
    std::printf("%-20s %12.1f %12.0f\n", "client", cm, ck);
    std::printf("%-20s %12.1f %12.0f\n", "bare frame", bm, bk);
    if (!bareRequest.empty()) {
        const double rm = median(requestMs), rk = median(requestKb);
        std::printf("%-20s %12.1f %12.0f\n", "bare+request", rm, rk);
        std::printf("%-20s %12.2f %12.2f\n", "bare+request/bare", rm / bm, rk / bk);
        std::printf("%-20s %12.2f %12.2f\n", "client/bare+request", cm / rm, ck / rk);
    }
    std::printf("%-20s %12.2f %12.2f\n", "client/bare", cm / bm, ck / bk);
    return 0;
}
