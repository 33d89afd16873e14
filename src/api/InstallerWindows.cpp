/*
 * Decides whether a held installer program may run, and runs it. The signature is checked first,
 * then the version read from the same held file, and only a program that passes both reaches the
 * launch function given at construction. Each refusal or failed run is logged and returned as a
 * failure with its own text.
 */
#include "src/api/InstallerWindows.h"

#include <array>
#include <optional>

#include "src/log/Log.h"
#include "src/settings/Settings.h"

namespace kestrix {
namespace {

// One to four numbers of at most five digits, separated by dots; the ones
// left out are zeros.
std::optional<std::array<unsigned, 4>> versionNumbers(const std::string& text) {
    // Each turn takes the text up to the next dot: "10.2" gives {10, 2, 0, 0}. A fifth number or
    // an empty part, as in "1.", gives nothing. Five digits keep stoul's result at 99999 or below,
    // so the cast loses nothing.
    std::array<unsigned, 4> numbers{};
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string part = text.substr(start, dot == std::string::npos ? dot : dot - start);
        if (count == numbers.size() || part.empty() || part.size() > 5 ||
            part.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        numbers[count++] = static_cast<unsigned>(std::stoul(part));
        if (dot == std::string::npos) {
            return numbers;
        }
        start = dot + 1;
    }
}

}  // namespace

bool WindowsInstaller::isVersion(const std::string& found, const std::string& announced) {
    const auto a = versionNumbers(found);
    const auto b = versionNumbers(announced);
    return a && b && *a == *b;
}

ApiResult WindowsInstaller::install(const codesign::HeldFile* program, const std::string& version) {
    const std::string name = program ? program->path().string() : fileName();
    if (!program || !codesign::verifyAuthenticode(*program, signer_)) {
        LOG_ERROR("WindowsInstaller: " + name + " is not signed by \"" + signer_ +
                  "\" with a signature that verifies");
        return failure(kUntrusted, Settings::get_text("update_not_verified_run"));
    }
    const auto found = codesign::fileVersion(*program);
    if (!found || !isVersion(*found, version)) {
        LOG_ERROR("WindowsInstaller: " + name + " is version " + found.value_or("(none)") +
                  ", not the announced " + version);
        return failure(kUntrusted, Settings::get_text("update_not_announced_run"));
    }
    const int status = launch_(program->path());
    if (status != 0) {
        LOG_ERROR("WindowsInstaller: the installer ended with status " + std::to_string(status));
        return failure(kFailed, Settings::get_text("update_incomplete"));
    }
    return {{"code", 200}, {"message", "ok"}};
}

}  // namespace kestrix
