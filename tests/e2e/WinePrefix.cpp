#include "tests/e2e/WinePrefix.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "tests/support/TempHome.h"

namespace kestrix::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> parts;
    std::istringstream in(line);
    for (std::string part; std::getline(in, part, '\t');) {
        parts.push_back(part);
    }
    return parts;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        all.push_back(line);
    }
    return all;
}

bool isNumber(const std::string& text) {
    return !text.empty() && text.find_first_not_of("-0123456789") == std::string::npos;
}

std::string withoutMnemonics(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '&'), text.end());
    return text;
}

// "W|C handle pid class text left top right bottom [checked]"
std::optional<WineWindow> parseWindow(const std::vector<std::string>& f) {
    const bool topLevel = !f.empty() && f[0] == "W";
    const bool child = !f.empty() && f[0] == "C";
    if (!(topLevel && f.size() == 9) && !(child && f.size() == 10)) {
        return std::nullopt;
    }
    if (!isNumber(f[2])) {
        return std::nullopt;
    }
    for (std::size_t i = 5; i < 9; ++i) {
        if (!isNumber(f[i])) {
            return std::nullopt;
        }
    }
    WineWindow window;
    window.handle = f[1];
    window.pid = std::stoi(f[2]);
    window.className = f[3];
    window.text = f[4];
    const int left = std::stoi(f[5]), top = std::stoi(f[6]);
    window.rect = {left, top, std::stoi(f[7]) - left, std::stoi(f[8]) - top};
    window.checked = f.size() == 10 && f[9] == "1";
    return window;
}

int distance(const unsigned char* pixel, const std::array<unsigned char, 3>& colour) {
    const int dr = pixel[0] - colour[0], dg = pixel[1] - colour[1], db = pixel[2] - colour[2];
    return static_cast<int>(std::sqrt(dr * dr + dg * dg + db * db));
}

// Z:\... for a path outside drive C: Wine's Z: is the Unix root.
std::string unixPathForWindows(const fs::path& path) {
    std::string text = "Z:" + fs::absolute(path).string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

}  // namespace

const WineWindow* WineWindow::child(const std::string& wanted) const {
    for (const WineWindow& c : children) {
        if (withoutMnemonics(c.text) == wanted) {
            return &c;
        }
    }
    return nullptr;
}

WinePrefix::WinePrefix(fs::path folder, std::string user,
                       std::map<std::string, std::string> environment, fs::path winlook)
    : folder_(std::move(folder)),
      user_(std::move(user)),
      environment_(std::move(environment)),
      winlook_(std::move(winlook)) {
    fs::create_directories(home());
    const fs::path ready = folder_ / ".kestrix-e2e-ready";
    // Also a left-over of an interrupted run is ended here.
    endAll();
    if (!fs::exists(ready) || !fs::is_directory(profile())) {
        fs::remove_all(folder_);
        const RunResult made = runLogged({"wineboot", "-i"}, 300s);
        runLogged({"wineserver", "-w"}, 120s);
        if (made.status != 0 || !fs::is_directory(profile())) {
            throw std::runtime_error("wineboot -i did not make the prefix " + folder_.string() +
                                     " with a profile folder for " + user_ + ": " + made.output);
        }
        writeFile(ready, "");
    }
    // A server that stays until endAll(), started before any program: else
    // each program that finds none starts one with Wine's services, and
    // ends them all again with itself, seconds of work every time.
    server_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{"wineserver", "-f", "-p"},
                                       this->environment(), (home() / "wineserver.log").string());
    // The services and the desktop process start with the first program.
    run({winlook_.string(), "windows"}, 120s);
}

WinePrefix::~WinePrefix() {
    endAll();
}

fs::path WinePrefix::home() const {
    return folder_.string() + "-home";
}

// Wine's services and desktop process, when a program starts them, keep
// its standard output open for as long as they run: output goes to a file,
// never to a pipe that would not close.
RunResult WinePrefix::runLogged(const std::vector<std::string>& argv,
                                std::chrono::seconds limit) const {
    const fs::path output = home() / ("run-" + std::to_string(++runs_) + ".out");
    int status = -1;
    {
        ChildProcess process(argv, environment(), output.string());
        status = process.wait(limit);
    }
    RunResult result{status, fs::exists(output) ? readFile(output) : ""};
    std::error_code ignored;
    fs::remove(output, ignored);
    return result;
}

fs::path WinePrefix::profile() const {
    return folder_ / "drive_c" / "users" / fs::path(std::u8string(user_.begin(), user_.end()));
}

std::string WinePrefix::windowsPath(const fs::path& path) const {
    const fs::path relative = fs::relative(path, folder_ / "drive_c");
    std::string text = "C:\\" + relative.string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

std::map<std::string, std::string> WinePrefix::environment() const {
    auto env = environment_;
    env["WINEPREFIX"] = folder_.string();
    // The Wine user, and with it the profile folder's name, follows USER.
    env["USER"] = user_;
    env["WINEDEBUG"] = "-all";
    // No .NET or HTML add-ons to offer; no menu entries or file
    // associations written for the installer's shortcut.
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml=;winemenubuilder.exe=d";
    // Wine links the profile's Desktop, Documents and the like to folders
    // of HOME: a HOME of the prefix's own keeps them out of the real one.
    env["HOME"] = home().string();
    // Wine decodes USER and every other Unix text in the locale's charset.
    env["LANG"] = "C.UTF-8";
    env["LC_ALL"] = "C.UTF-8";
    env["LANGUAGE"] = "";
    return env;
}

RunResult WinePrefix::run(std::vector<std::string> args, std::chrono::seconds limit) const {
    args.insert(args.begin(), "wine");
    return runLogged(args, limit);
}

std::unique_ptr<ChildProcess> WinePrefix::start(std::vector<std::string> args,
                                                const fs::path& log) const {
    args.insert(args.begin(), "wine");
    return std::make_unique<ChildProcess>(args, environment(), log.string());
}

void WinePrefix::endAll() const {
    if (fs::exists(folder_)) {
        runLogged({"wineserver", "-k"}, 30s);
    }
    if (server_) {
        server_->wait(10s);
    }
}

std::vector<WineWindow> WinePrefix::windows() const {
    const RunResult listed = run({winlook_.string(), "windows"}, 30s);
    std::vector<WineWindow> found;
    for (const std::string& line : lines(listed.output)) {
        const auto f = fields(line);
        auto window = parseWindow(f);
        if (!window) {
            continue;
        }
        if (f[0] == "W") {
            found.push_back(std::move(*window));
        } else if (!found.empty()) {
            found.back().children.push_back(std::move(*window));
        }
    }
    return found;
}

std::vector<std::string> WinePrefix::processes() const {
    const RunResult listed = run({winlook_.string(), "processes"}, 30s);
    std::vector<std::string> names;
    for (const std::string& line : lines(listed.output)) {
        const auto f = fields(line);
        if (f.size() == 3 && f[0] == "P") {
            names.push_back(f[2]);
        }
    }
    return names;
}

namespace {

bool sameExecutable(const std::string& name, const std::string& executable) {
    return name.size() == executable.size() &&
           std::equal(name.begin(), name.end(), executable.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

}  // namespace

bool WinePrefix::running(const std::string& executable) const {
    const auto names = processes();
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& name) { return sameExecutable(name, executable); });
}

std::vector<int> WinePrefix::processIds(const std::string& executable) const {
    const RunResult listed = run({winlook_.string(), "processes"}, 30s);
    std::vector<int> ids;
    for (const std::string& line : lines(listed.output)) {
        const auto f = fields(line);
        if (f.size() == 3 && f[0] == "P" && sameExecutable(f[2], executable)) {
            ids.push_back(std::stoi(f[1]));
        }
    }
    return ids;
}

std::optional<std::string> WinePrefix::registryValue(const std::string& key,
                                                     const std::string& name) const {
    const RunResult query = run({"reg", "query", key, "/v", name}, 30s);
    if (query.status != 0) {
        return std::nullopt;
    }
    const std::regex row("^\\s*" + name + "\\s+REG_\\w+\\s*(.*?)\\s*$", std::regex::icase);
    for (const std::string& line : lines(query.output)) {
        std::smatch match;
        if (std::regex_match(line, match, row)) {
            return match[1].str();
        }
    }
    return std::nullopt;
}

void WinePrefix::importRegistry(const std::string& text) const {
    const fs::path file = home() / "import.reg";
    writeFile(file, text);
    const RunResult imported = run({"reg", "import", unixPathForWindows(file)}, 30s);
    if (imported.status != 0) {
        throw std::runtime_error("reg import failed: " + imported.output);
    }
}

std::optional<WineWindow> windowShowing(const std::vector<WineWindow>& windows,
                                        const std::string& text) {
    for (const WineWindow& window : windows) {
        if (withoutMnemonics(window.text) == text || window.shows(text)) {
            return window;
        }
    }
    return std::nullopt;
}

std::vector<WineWindow> windowsOfClass(const std::vector<WineWindow>& windows,
                                       const std::string& className) {
    std::vector<WineWindow> found;
    for (const WineWindow& window : windows) {
        if (window.className == className) {
            found.push_back(window);
        }
        for (const WineWindow& child : window.children) {
            if (child.className == className) {
                found.push_back(child);
            }
        }
    }
    return found;
}

std::vector<MenuRow> menuRows(const Desktop& desktop, const Rect& menu, const fs::path& scratch) {
    const fs::path png = scratch / "menu-rows.png";
    const fs::path raw = scratch / "menu-rows.rgb";
    if (menu.empty() || !desktop.screenshot(png, menu) ||
        runProgram({"convert", png.string(), "-depth", "8", raw.string()}).status != 0) {
        return {};
    }
    const std::string pixels = readFile(raw);
    const int width = menu.width, height = menu.height;
    if (pixels.size() < static_cast<std::size_t>(width) * height * 3) {
        return {};
    }
    const auto at = [&](int x, int y) {
        return reinterpret_cast<const unsigned char*>(pixels.data()) +
               (static_cast<std::size_t>(y) * width + x) * 3;
    };
    // The menu's own colour is the commonest one.
    std::map<std::array<unsigned char, 3>, int> counts;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const unsigned char* p = at(x, y);
            ++counts[{p[0], p[1], p[2]}];
        }
    }
    const auto background =
        std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
            return a.second < b.second;
        })->first;

    // Each pixel row inside the frame is blank, crossed by a line (a
    // separator or the frame), or part of a text row. A run of rows that
    // are not blank is an item unless it is only a thin line.
    constexpr int kFrame = 4;
    enum class Kind { Blank, Line, Text };
    std::vector<Kind> kinds(height, Kind::Blank);
    std::vector<bool> black(height, false);
    const int inner = width - 2 * kFrame;
    for (int y = 0; y < height && inner > 0; ++y) {
        int marked = 0;
        for (int x = kFrame; x < width - kFrame; ++x) {
            const unsigned char* p = at(x, y);
            marked += distance(p, background) > 60;
            black[y] = black[y] || p[0] + p[1] + p[2] < 200;
        }
        kinds[y] = marked == 0 ? Kind::Blank : marked * 10 > inner * 6 ? Kind::Line : Kind::Text;
    }
    std::vector<MenuRow> rows;
    for (int y = 0; y < height;) {
        if (kinds[y] == Kind::Blank) {
            ++y;
            continue;
        }
        int end = y;
        bool text = false, dark = false;
        for (; end < height && kinds[end] != Kind::Blank; ++end) {
            text = text || kinds[end] == Kind::Text;
            dark = dark || black[end];
        }
        // A highlighted item is a solid band taller than any line.
        if (text || end - y > 4) {
            rows.push_back({{menu.x, menu.y + y, menu.width, end - y}, dark});
        }
        y = end;
    }
    return rows;
}

}  // namespace kestrix::test
