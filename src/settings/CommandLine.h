#pragma once

// The client's command line. The client takes no arguments but two options,
// which answer before anything opens a display or reads a setting, so that
// they work on a machine without a desktop and before the first start.

#include <string>
#include <string_view>
#include <vector>

#include "src/platform/Platform.h"

namespace kestrix {

class CommandLine {
public:
    enum class Action { Run, PrintVersion, PrintHelp, Misuse };

    static constexpr std::string_view kUsage =
        "Usage: kestrix-client [--help | --version]\n"
        "Starts the Kestrix tray client; it runs until Exit is chosen in its tray menu.\n"
        "\n"
        "  -h, --help     print this help and exit\n"
        "  --version      print the version and exit\n";

    // What `arguments` (those after the program name) ask for on `os`. On
    // macOS an argument -psn_<n>_<n>, which a start from the Finder may add
    // to name the process, is none of ours and is passed over; elsewhere it
    // is an unknown option like any other.
    static CommandLine read(platform::OsKind os, const std::vector<std::string>& arguments);

    Action action = Action::Run;
    // For Misuse, what is wrong: "unknown option X" or "unexpected argument X".
    std::string problem;
};

}  // namespace kestrix
