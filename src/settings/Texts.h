#pragma once

// The two text tables. Both hold the same keys and never change.

#include <string>
#include <string_view>
#include <unordered_map>

namespace kestrix {

using TextTable = std::unordered_map<std::string_view, std::string_view>;

extern const TextTable g_language_en;
extern const TextTable g_language_cn;

// Replaces the first "{}" of a format text with `value`.
std::string fillText(std::string_view text, std::string_view value);

}  // namespace kestrix
