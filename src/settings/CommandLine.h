#pragma once

// The client's command line. The client takes no arguments but two options,
// which answer before anything opens a display or reads a setting, so that
// they work on a machine without a desktop and before the first start.
//
// One more is private: the client starts its own executable with it as the
// guardian of the user's proxies (Guardian). It is in no usage text, and
// without the link to a live client that only the client can hand over, it
// is refused as any unknown option.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "src/platform/Platform.h"

namespace kestrix {

class CommandLine {
public:
    enum class Action { Run, PrintVersion, PrintHelp, Misuse, Guard };

    // The guardian's command line: the program, this option, the link to the
    // client and the hidden folder whose records it guards.
    static constexpr std::string_view kGuardianOption = "--kestrix-guardian";
    static constexpr std::size_t kGuardianArguments = 3;

    // A misuse is answered with the usage line alone, --help with the usage
    // line and the help.
    static constexpr std::string_view kUsage = "Usage: kestrix-client [--help | --version]\n";
    static constexpr std::string_view kHelp =
        "Starts the Kestrix tray client; it runs until Exit is chosen in its tray menu.\n"
        "\n"
        "  -h, --help     print this help and exit\n"
        "  --version      print the version and exit\n"
        "\n"
        "Files:\n"
        "  ~/.Kestrix/logs/Kestrix.log\n"
        "                 the log; each day's is kept as Kestrix.log.YYYY-MM-DD, the\n"
        "                 newest 7 of them\n"
        "  ~/.Kestrix/    the settings, the session and the logs\n"
        "\n"
        "Environment:\n"
        "  KESTRIX_RESOURCE_BASE\n"
        "                 the folder of deploy.json and the resources, instead of the\n"
        "                 installed ones or the working folder\n"
        "  KESTRIX_BASE_API, KESTRIX_HTML_API, KESTRIX_SERVICE_DOMAIN,\n"
        "  KESTRIX_COMMON_KEY, KESTRIX_CORE_KEY, KESTRIX_ACCESS_KEY,\n"
        "  KESTRIX_WINDOWS_SIGNER, KESTRIX_MAC_TEAM_ID\n"
        "                 each replaces the setting of deploy.json of its name in\n"
        "                 lower case without KESTRIX_ (base_api, ...)\n"
        "  KESTRIX_CORE_LOG\n"
        "                 the proxy core's log level on standard error: trace, debug,\n"
        "                 info (the default), warn, error or off\n"
        "  LC_ALL, LC_CTYPE, LANG, LANGUAGE\n"
        "                 the first of them set picks the language (zh...: Chinese)\n"
        "                 while ~/.Kestrix/settings.json names none\n";

    // What `arguments` (those after the program name) ask for on `os`. On
    // macOS an argument -psn_<n>_<n>, which a start from the Finder may add
    // to name the process, is none of ours and is passed over; elsewhere it
    // is an unknown option like any other. Guard: the private option with
    // exactly its two arguments, which the guardian itself checks.
    static CommandLine read(platform::OsKind os, const std::vector<std::string>& arguments);

    Action action = Action::Run;
    // For Misuse, what is wrong: "unknown option X" or "unexpected argument X".
    std::string problem;
};

}  // namespace kestrix
