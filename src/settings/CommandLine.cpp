#include "src/settings/CommandLine.h"

#include <algorithm>

namespace kestrix {
namespace {

bool isDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// -psn_0_12345: the process serial number, two decimal numbers.
bool isProcessSerialNumber(std::string_view argument) {
    // "-psn_0_12345" leaves "0_12345", split at the first underscore into "0" and "12345".
    // "-psn_0_1_2" fails, because "1_2" is not all digits.
    constexpr std::string_view kPrefix = "-psn_";
    if (argument.substr(0, kPrefix.size()) != kPrefix) {
        return false;
    }
    const std::string_view numbers = argument.substr(kPrefix.size());
    const auto separator = numbers.find('_');
    return separator != std::string_view::npos && isDigits(numbers.substr(0, separator)) &&
           isDigits(numbers.substr(separator + 1));
}

}  // namespace

CommandLine CommandLine::read(platform::OsKind os, const std::vector<std::string>& arguments) {
    std::vector<std::string_view> ours(arguments.begin(), arguments.end());
    if (os == platform::OsKind::Mac) {
        std::erase_if(ours, isProcessSerialNumber);
    }
    CommandLine line;
    if (ours.empty()) {
        return line;
    }
    const std::string_view option = ours.front();
    if (option == kGuardianOption && ours.size() == kGuardianArguments) {
        line.action = Action::Guard;
        return line;
    }
    const bool version = option == "--version";
    const bool help = option == "--help" || option == "-h";
    if (!version && !help) {
        line.action = Action::Misuse;
        line.problem = "unknown option " + std::string(option);
    } else if (ours.size() > 1) {
        line.action = Action::Misuse;
        line.problem = "unexpected argument " + std::string(ours[1]);
    } else {
        line.action = version ? Action::PrintVersion : Action::PrintHelp;
    }
    return line;
}

}  // namespace kestrix
