#pragma once

#include <string>

namespace kestrix::base64 {

// RFC 2045 form: lines of 76 characters joined by LF, no break at the end.
std::string encodeMime(const std::string& bytes);

// Lenient MIME decoding: characters outside the alphabet are skipped, "="
// pads only after two data characters of a group, complete padding ends the
// data. Throws InvalidBase64Error when the last group is incomplete.
std::string decodeLenient(const std::string& text);

}  // namespace kestrix::base64
