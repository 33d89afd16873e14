#pragma once

// A Wine prefix for driving the Windows client from Linux: made once per
// build folder for a user of the test's choosing, then reused; every Wine
// program of the prefix is ended when the object is made and when it goes,
// never any other prefix's. What Windows shows (windows, their texts and
// owners, processes, the registry) comes back through winlook.exe, a small
// Windows program run inside the prefix, and `wine reg`.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/Desktop.h"
#include "tests/support/Processes.h"

namespace kestrix::test {

// A window as Windows sees it. Rectangles are X screen pixels.
struct WineWindow {
    std::string handle;
    int pid = 0;  // the Windows process id
    std::string className;
    std::string text;  // the title of a top-level window, a control's text
    Rect rect;
    bool checked = false;              // a check box's state
    std::vector<WineWindow> children;  // visible descendants of a top-level window

    // The first descendant whose text, without "&" mnemonics, is `text`.
    const WineWindow* child(const std::string& text) const;
    bool shows(const std::string& text) const { return child(text) != nullptr; }
};

class WinePrefix {
public:
    // `environment` (the desktop's DISPLAY and the like) goes to every Wine
    // program; the prefix's own variables are added. Throws when the prefix
    // cannot be made.
    WinePrefix(std::filesystem::path folder, std::string user,
               std::map<std::string, std::string> environment, std::filesystem::path winlook);
    ~WinePrefix();
    WinePrefix(const WinePrefix&) = delete;
    WinePrefix& operator=(const WinePrefix&) = delete;

    // The user's profile folder, C:\users\<user>.
    std::filesystem::path profile() const;
    // C:\... for a path under the prefix's drive C.
    std::string windowsPath(const std::filesystem::path& path) const;
    std::map<std::string, std::string> environment() const;

    // wine ARGS..., to its end.
    RunResult run(std::vector<std::string> args,
                  std::chrono::seconds limit = std::chrono::seconds(60)) const;
    // wine ARGS... in the background, its output appended to `log`.
    std::unique_ptr<ChildProcess> start(std::vector<std::string> args,
                                        const std::filesystem::path& log) const;
    // Ends every program of this prefix (wineserver -k).
    void endAll() const;

    std::vector<WineWindow> windows() const;
    // Executable names of the running Windows processes.
    std::vector<std::string> processes() const;
    bool running(const std::string& executable) const;
    // The Windows process ids of the running copies of `executable`.
    std::vector<int> processIds(const std::string& executable) const;
    // REG_DWORD values read as "0x1", REG_SZ values as the text; nullopt
    // when the value is not there.
    std::optional<std::string> registryValue(const std::string& key, const std::string& name) const;
    // Imports a .reg text (REGEDIT5 form).
    void importRegistry(const std::string& text) const;

private:
    std::filesystem::path home() const;
    RunResult runLogged(const std::vector<std::string>& argv, std::chrono::seconds limit) const;

    std::filesystem::path folder_;
    std::string user_;
    std::map<std::string, std::string> environment_;
    std::filesystem::path winlook_;
    std::unique_ptr<ChildProcess> server_;
    mutable int runs_ = 0;
};

// The first top-level window with a descendant whose text is `text`.
std::optional<WineWindow> windowShowing(const std::vector<WineWindow>& windows,
                                        const std::string& text);
// Top-level windows of class `className`, and every descendant of that class.
std::vector<WineWindow> windowsOfClass(const std::vector<WineWindow>& windows,
                                       const std::string& className);

// One item of a shown Win32 popup menu, found on the screen: wx's popup
// menu under Wine takes no keys and tells no other process its items, so
// its rows are read from a screenshot of the menu window. Separators are
// left out; an item is enabled when its text is drawn in black.
struct MenuRow {
    Rect rect;
    bool enabled = false;
};
std::vector<MenuRow> menuRows(const Desktop& desktop, const Rect& menu,
                              const std::filesystem::path& scratch);

}  // namespace kestrix::test
