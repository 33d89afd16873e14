#pragma once

// The one-line JSON text form of our files: ", " between items and ": "
// between key and value, members in the record's order; and the one way we
// read JSON that comes from outside or from disk.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace kestrix::jsontext {

enum class Chars {
    Utf8,  // characters outside ASCII written as themselves
    Ascii  // \uXXXX with lower-case digits, surrogate pairs beyond the BMP
};

std::string dump(const nlohmann::ordered_json& value, Chars chars);

// The deepest nesting of objects and arrays that a document we read may
// have. Copies, dumps and our text forms walk a tree recursively, so a
// deeper document (a service answer may be megabytes of "[") could exhaust
// the stack; nothing we read comes near this.
inline constexpr int kMaxDepth = 64;

// A document nested deeper than kMaxDepth.
class TooDeep : public std::runtime_error {
public:
    TooDeep() : std::runtime_error("JSON nested deeper than " + std::to_string(kMaxDepth)) {}
};

// nlohmann's parse of `text`, except that a document nested deeper than
// kMaxDepth throws TooDeep as soon as the parser enters the first level too
// deep, so that level is never built. Syntax errors throw as nlohmann's
// parse does.
template <typename Json = nlohmann::ordered_json>
Json parse(const std::string& text) {
    return Json::parse(text, [](int depth, typename Json::parse_event_t event, Json&) {
        // `depth` counts the containers around the one that starts: 0 for
        // the outermost.
        if ((event == Json::parse_event_t::object_start ||
             event == Json::parse_event_t::array_start) &&
            depth >= kMaxDepth) {
            throw TooDeep();
        }
        return true;
    });
}

// Whether `value` is an object whose members are all texts: the form of the
// maps in our memory files.
inline bool isTextMap(const nlohmann::ordered_json& value) {
    return value.is_object() &&
           std::all_of(value.begin(), value.end(),
                       [](const nlohmann::ordered_json& member) { return member.is_string(); });
}

}  // namespace kestrix::jsontext
