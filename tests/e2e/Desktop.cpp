#include "tests/e2e/Desktop.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include "tests/support/BuildPaths.h"
#include "tests/support/SessionBus.h"

namespace kestrix::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool isMenuRole(const std::string& role) {
    return role == "menu item" || role == "radio menu item" || role == "check menu item" ||
           role == "menu";
}

// Straight-line distance in RGB, rounded down. The two icon colours in trayIcon() differ by (109,
// 12, 2), which gives 109.
int distance(const unsigned char* pixel, const std::array<int, 3>& colour) {
    const int dr = pixel[0] - colour[0], dg = pixel[1] - colour[1], db = pixel[2] - colour[2];
    return static_cast<int>(std::sqrt(dr * dr + dg * dg + db * db));
}

}  // namespace

const char* toString(IconLook look) {
    switch (look) {
        case IconLook::Open:
            return "open (teal)";
        case IconLook::Closed:
            return "closed (grey)";
        default:
            return "missing";
    }
}

Desktop::Desktop() {
    ::chmod(runtime_.path().c_str(), 0700);
    bus_ = startSessionBus(runtime_.path() / "bus", runtime_.path() / "bus.log");
    // The accessibility bus, started by us rather than by bus activation so
    // that it ends with the desktop. It needs no settings of its own.
    const fs::path launcher = "/usr/libexec/at-spi-bus-launcher";
    if (fs::exists(launcher)) {
        auto env = environment();
        env["GSETTINGS_BACKEND"] = "memory";
        a11yLauncher_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{launcher.string(), "--launch-immediately"}, env,
            (runtime_.path() / "a11y.log").string());
        // Our bus activates nothing, so a toolkit asking for the
        // accessibility bus before the launcher holds its name would go
        // without one for good.
        const auto owned = [&] {
            return runProgram({"dbus-send", "--print-reply", "--dest=org.freedesktop.DBus",
                               "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                               "string:org.a11y.Bus"},
                              environment(), 5s)
                       .output.find("boolean true") != std::string::npos;
        };
        if (!waitFor([&] { return owned() || !a11yLauncher_->running(); }, 10s) || !owned()) {
            throw std::runtime_error("the accessibility bus did not start: " +
                                     readFile(runtime_.path() / "a11y.log"));
        }
    }
    startTrayHost();
}

void Desktop::startTrayHost() {
    trayer_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                 "request", "--height", "32", "--expand", "false"},
        xEnvironment(), (runtime_.path() / "trayer.log").string());
    if (!waitFor([&] { return !findWindow("panel").empty() || !trayer_->running(); }, 10s) ||
        !trayer_->running()) {
        throw std::runtime_error("trayer did not start: " +
                                 readFile(runtime_.path() / "trayer.log"));
    }
}

void Desktop::stopTrayHost() {
    trayer_.reset();
    // Its windows go with its connection to the X server, a moment later.
    waitFor([&] { return findWindow("panel").empty(); }, 10s);
}

Desktop::~Desktop() {
    // Clients go before the bus they may be using. The runtime folder and the display follow as
    // members, after this body has ended.
    trayer_.reset();
    a11yLauncher_.reset();
    bus_.reset();
}

std::map<std::string, std::string> Desktop::environment() const {
    return {{"DISPLAY", display()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_.path() / "bus").string()},
            {"XDG_RUNTIME_DIR", runtime_.path().string()}};
}

std::map<std::string, std::string> Desktop::xEnvironment() const {
    return {{"DISPLAY", display()}};
}

std::string Desktop::findWindow(const std::string& title) const {
    // The anchors keep "panel" from matching a longer title. xdotool prints one window id per
    // line, and the first is kept.
    const auto found = runProgram({"xdotool", "search", "--name", "^" + title + "$"},
                                  xEnvironment(), std::chrono::seconds(10));
    return found.status == 0 ? found.output.substr(0, found.output.find('\n')) : "";
}

std::string Desktop::shownWindow(const std::string& title) const {
    const auto found =
        runProgram({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"},
                   xEnvironment(), std::chrono::seconds(10));
    return found.status == 0 ? found.output.substr(0, found.output.find('\n')) : "";
}

void Desktop::click(int x, int y) const {
    // With --sync xdotool returns only once the pointer has moved, so the separate click below
    // lands on the new position.
    runProgram({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)},
               xEnvironment(), std::chrono::seconds(10));
    runProgram({"xdotool", "click", "1"}, xEnvironment(), std::chrono::seconds(10));
}

void Desktop::type(const std::string& text) const {
    runProgram({"xdotool", "type", "--delay", "15", text}, xEnvironment(),
               std::chrono::seconds(20));
}

void Desktop::key(const std::string& name) const {
    runProgram({"xdotool", "key", name}, xEnvironment(), std::chrono::seconds(10));
}

std::string Desktop::clipboard() const {
    const auto read = runProgram({"xclip", "-o", "-selection", "clipboard"}, xEnvironment(),
                                 std::chrono::seconds(5));
    // An empty string stands for an empty clipboard and for a failed read alike.
    return read.status == 0 ? read.output : "";
}

bool Desktop::screenshot(const fs::path& file, Rect area) const {
    std::vector<std::string> argv{"import", "-window", "root"};
    if (!area.empty()) {
        // ImageMagick wants WIDTHxHEIGHT+X+Y: a 300 by 32 area at (10, 20) becomes "300x32+10+20".
        // Without +repage the PNG would still carry the offset of the crop.
        argv.insert(argv.end(), {"-crop",
                                 std::to_string(area.width) + "x" + std::to_string(area.height) +
                                     "+" + std::to_string(area.x) + "+" + std::to_string(area.y),
                                 "+repage"});
    }
    argv.push_back(file.string());
    return runProgram(argv, xEnvironment(), std::chrono::seconds(20)).status == 0 &&
           fs::exists(file);
}

Rect Desktop::trayArea() const {
    const std::string panel = findWindow("panel");
    if (panel.empty()) {
        return {};
    }
    const auto info = runProgram({"xdotool", "getwindowgeometry", panel}, xEnvironment(),
                                 std::chrono::seconds(10));
    std::smatch position, size;
    // The position may be negative, for a window partly off the screen; the size may not.
    if (!std::regex_search(info.output, position, std::regex(R"(Position: (-?\d+),(-?\d+))")) ||
        !std::regex_search(info.output, size, std::regex(R"(Geometry: (\d+)x(\d+))"))) {
        return {};
    }
    // The width must exceed half the height: at height 32 a panel 17 wide counts, and one 16 wide
    // is reported as empty.
    Rect area{std::stoi(position[1]), std::stoi(position[2]), std::stoi(size[1]),
              std::stoi(size[2])};
    // An empty panel is a sliver a few pixels wide.
    return area.width > area.height / 2 ? area : Rect{};
}

IconLook Desktop::trayIcon(const fs::path& scratch) const {
    const Rect area = trayArea();
    const auto png = scratch / "tray.png";
    const auto raw = scratch / "tray.rgb";
    // The empty check has to come first, because screenshot() takes an empty area to mean the
    // whole screen. A failed step gives the same answer as an absent icon.
    if (area.empty() || !screenshot(png, area) ||
        runProgram({"convert", png.string(), "-depth", "8", raw.string()}).status != 0) {
        return IconLook::Missing;
    }
    const std::string pixels = readFile(raw);
    // The two icons' body colours; scaling blends their edges, so only
    // pixels close to one of them count.
    constexpr std::array<int, 3> kTeal{31, 138, 158};
    constexpr std::array<int, 3> kGrey{140, 150, 156};
    int teal = 0, grey = 0;
    // The raw file has no header, just three bytes per pixel. Testing i + 2 skips an incomplete
    // last pixel and copes with an empty file.
    for (std::size_t i = 0; i + 2 < pixels.size(); i += 3) {
        const auto* pixel = reinterpret_cast<const unsigned char*>(pixels.data() + i);
        // The limits 40 and 25 add up to less than the 109 between the two colours, so no pixel
        // counts for both.
        teal += distance(pixel, kTeal) < 40;
        grey += distance(pixel, kGrey) < 25;
    }
    // A look needs at least 21 pixels and more than twice the other's count: 60 teal against 25
    // grey is Open, 60 against 30 is Missing.
    if (teal > 20 && teal > 2 * grey) {
        return IconLook::Open;
    }
    if (grey > 20 && grey > 2 * teal) {
        return IconLook::Closed;
    }
    return IconLook::Missing;
}

std::vector<Accessible> Desktop::accessibles(const std::string& application) const {
    const auto dump = runProgram({test::paths::accessibles, application}, environment(),
                                 std::chrono::seconds(15));
    std::vector<Accessible> found;
    std::istringstream lines(dump.status == 0 ? dump.output : "");
    for (std::string line; std::getline(lines, line);) {
        // Tab-separated: depth, role, name, state letters, x, y, width, height. An unnamed object
        // still yields an empty field, so the count stays at eight.
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, '\t');) {
            fields.push_back(field);
        }
        // Other lines are the library's own complaints on standard error.
        if (fields.size() != 8 || fields[0].find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        Accessible item;
        item.depth = std::stoi(fields[0]);
        item.role = fields[1];
        item.name = fields[2];
        item.showing = fields[3].find('s') != std::string::npos;
        item.checked = fields[3].find('c') != std::string::npos;
        item.enabled = fields[3].find('e') != std::string::npos;
        item.extents = {std::stoi(fields[4]), std::stoi(fields[5]), std::stoi(fields[6]),
                        std::stoi(fields[7])};
        found.push_back(item);
    }
    return found;
}

std::vector<Accessible> shownMenuItems(const std::vector<Accessible>& all) {
    std::vector<Accessible> items;
    // Dropping empty extents means that each item returned has a real centre to click.
    std::copy_if(all.begin(), all.end(), std::back_inserter(items), [](const Accessible& a) {
        return a.showing && !a.extents.empty() && isMenuRole(a.role);
    });
    return items;
}

std::optional<Accessible> shownMenuItem(const std::vector<Accessible>& all,
                                        const std::string& name) {
    // The first match in tree order wins when labels repeat. It is returned as a copy, since the
    // filtered list ends with the loop.
    for (const Accessible& item : shownMenuItems(all)) {
        if (item.name == name) {
            return item;
        }
    }
    return std::nullopt;
}

std::string describe(const std::vector<Accessible>& items) {
    std::string text;
    for (const Accessible& item : items) {
        // Two spaces per level: a disabled item at depth 2 prints as four spaces, then menu item
        // 'Quit' [off].
        text += std::string(static_cast<std::size_t>(item.depth) * 2, ' ') + item.role + " '" +
                item.name + "'" + (item.checked ? " [checked]" : "") +
                (item.enabled ? "" : " [off]") + (item.showing ? "" : " [hidden]") + "\n";
    }
    return text.empty() ? "(nothing)\n" : text;
}

std::unique_ptr<Desktop> startDesktop() {
    try {
        return std::make_unique<Desktop>();
    } catch (const std::exception& e) {
        std::cout << "setting up the desktop again after: " << e.what() << std::endl;
        // The failed desktop's parts are already gone by now. A second failure is not caught and
        // reaches the caller.
        return std::make_unique<Desktop>();
    }
}

Rect around(const std::vector<Rect>& rects, int margin) {
    // Start values beyond any screen coordinate, so the first rectangle that is not empty replaces
    // all four. If there is none, right stays below left and the result is empty.
    int left = 1 << 20, top = 1 << 20, right = -(1 << 20), bottom = -(1 << 20);
    for (const Rect& r : rects) {
        if (r.empty()) {
            continue;
        }
        left = std::min(left, r.x);
        top = std::min(top, r.y);
        right = std::max(right, r.x + r.width);
        bottom = std::max(bottom, r.y + r.height);
    }
    if (right < left) {
        return {};
    }
    // Clamping comes before the size is worked out, so the far edges stay put. A 20 by 20
    // rectangle at (5, 10) with margin 8 gives left 0, top 2, width 33 and height 36.
    left = std::max(0, left - margin);
    top = std::max(0, top - margin);
    return {left, top, right + margin - left, bottom + margin - top};
}

std::vector<int> processesRunning(const fs::path& executable) {
    std::vector<int> ids;
    std::error_code error;
    // With the error code, an unreadable /proc gives an empty list instead of an exception.
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code ignored;
        // The link cannot be read for a process that has just ended or, without the rights, for
        // another user's; those are skipped. The comparison is exact, so pass the absolute path
        // with symlinks resolved, as the kernel reports it.
        const fs::path exe = fs::read_symlink(entry.path() / "exe", ignored);
        if (!ignored && exe == executable) {
            ids.push_back(std::stoi(name));
        }
    }
    return ids;
}

}  // namespace kestrix::test
