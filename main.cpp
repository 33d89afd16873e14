#include <iostream>
#include <string_view>

#include "src/app/run.h"

namespace {

// The two options answer before anything opens a display or reads a setting,
// so they work on a machine without a desktop and before the first start.
constexpr std::string_view kUsage =
    "Usage: kestrix-client [--help | --version]\n"
    "Starts the Kestrix tray client; it runs until Exit is chosen in its tray menu.\n"
    "\n"
    "  -h, --help     print this help and exit\n"
    "  --version      print the version and exit\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        const std::string_view option = argv[1];
        const bool version = option == "--version";
        const bool help = option == "--help" || option == "-h";
        if (argc == 2 && version) {
            std::cout << "Kestrix " KESTRIX_VERSION "\n";
            return 0;
        }
        if (argc == 2 && help) {
            std::cout << kUsage;
            return 0;
        }
        if (version || help) {
            std::cerr << "kestrix-client: unexpected argument " << argv[2] << "\n" << kUsage;
        } else {
            std::cerr << "kestrix-client: unknown option " << option << "\n" << kUsage;
        }
        return 2;
    }
    kestrix::endProcess(kestrix::run());
}
