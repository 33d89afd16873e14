#pragma once

// Text forms that Windows needs, kept free of Windows headers so they build
// and are tested on every platform.

#include <string>
#include <string_view>
#include <vector>

namespace kestrix::win {

// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD.
std::u16string toUtf16(std::string_view utf8);

// The same, as the wide text that the W functions of Windows take.
std::wstring widen(std::string_view utf8);

// UTF-16 (the wide text of Windows) to UTF-8; an unpaired surrogate becomes
// U+FFFD.
std::string narrow(std::wstring_view wide);

// One command line (UTF-8) that the Windows C runtime and CommandLineToArgvW
// split back into exactly `argv`: blanks, quotes and backslashes in an
// argument never make it two arguments or run into the next one.
std::string commandLine(const std::vector<std::string>& argv);

}  // namespace kestrix::win
