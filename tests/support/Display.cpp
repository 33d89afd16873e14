#include "tests/support/Display.h"

#include <sys/stat.h>

#include <fstream>
#include <random>
#include <regex>
#include <stdexcept>

namespace kestrix::test {

XvfbDisplay::XvfbDisplay() {
    // Pick a display number with no lock file; Xvfb refuses a taken one, so
    // retry. The numbers are drawn at random, not from the process id: in a
    // process namespace of its own every test program has the same few ids,
    // and Xvfb judges a lock file by the process id in it, which from another
    // namespace names no process (a stale lock, taken over) or another one.
    std::random_device seed;
    std::uniform_int_distribution<int> draw(100, 29999);
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int number = draw(seed);
        const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
        struct stat info {};
        if (::stat(lock.c_str(), &info) == 0) {
            continue;
        }
        name_ = ":" + std::to_string(number);
        server_ = std::make_unique<ChildProcess>(
            // -noreset: by default the server resets when its last client
            // leaves, and a toolkit connecting during that reset (right after
            // the probe below) is turned away.
            std::vector<std::string>{"Xvfb", name_, "-screen", "0", "1024x768x24", "-nolisten",
                                     "tcp", "-noreset"});
        // The display is ours once the server answers and the lock file names
        // our server: another test may have started one on the same number.
        const auto ours = [&] {
            std::ifstream lockFile(lock);
            pid_t owner = 0;
            return lockFile >> owner && owner == server_->pid();
        };
        const bool up = waitFor(
            [&] {
                return !server_->running() ||
                       (ours() && runProgram({"xdpyinfo"}, {{"DISPLAY", name_}}).status == 0);
            },
            std::chrono::seconds(10));
        if (up && server_->running() && ours()) {
            return;
        }
        server_.reset();
    }
    throw std::runtime_error("no Xvfb display could be started");
}

std::string XvfbDisplay::findWindow(const std::string& title) const {
    const auto found =
        runProgram({"xdotool", "search", "--name", "^" + title + "$"}, {{"DISPLAY", name_}});
    const auto end = found.output.find('\n');
    return found.status == 0 ? found.output.substr(0, end) : "";
}

std::string XvfbDisplay::geometry(const std::string& window) const {
    const auto info = runProgram({"xdotool", "getwindowgeometry", window}, {{"DISPLAY", name_}});
    std::smatch match;
    if (std::regex_search(info.output, match, std::regex(R"(Geometry: (\d+x\d+))"))) {
        return match[1];
    }
    return "";
}

void XvfbDisplay::pressKey(const std::string& window, const std::string& key) const {
    // No window manager runs here: give the window the focus, then type through XTEST,
    // which toolkits accept where they ignore synthetic events.
    runProgram({"xdotool", "windowfocus", "--sync", window}, {{"DISPLAY", name_}});
    runProgram({"xdotool", "key", key}, {{"DISPLAY", name_}});
}

}  // namespace kestrix::test
