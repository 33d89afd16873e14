#pragma once

// The one-line JSON text form of our files: ", " between items and ": "
// between key and value, members in the record's order.

#include <nlohmann/json.hpp>
#include <string>

namespace kestrix::jsontext {

enum class Chars {
    Utf8,  // characters outside ASCII written as themselves
    Ascii  // \uXXXX with lower-case digits, surrogate pairs beyond the BMP
};

std::string dump(const nlohmann::ordered_json& value, Chars chars);

}  // namespace kestrix::jsontext
