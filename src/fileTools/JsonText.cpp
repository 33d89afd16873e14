#include "src/fileTools/JsonText.h"

namespace kestrix::jsontext {
namespace {

// nlohmann's own compact dump has no blanks after "," and ":", so the
// containers are walked here; scalars keep nlohmann's text, whose ASCII form
// already escapes as "\u%04x" with surrogate pairs and which throws on
// invalid UTF-8.
void append(const nlohmann::ordered_json& value, bool ascii, std::string& out) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) {
                out += ", ";
            }
            first = false;
            out += nlohmann::ordered_json(key).dump(-1, ' ', ascii);
            out += ": ";
            append(member, ascii, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) {
                out += ", ";
            }
            first = false;
            append(item, ascii, out);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', ascii);
    }
}

}  // namespace

std::string dump(const nlohmann::ordered_json& value, Chars chars) {
    std::string out;
    append(value, chars == Chars::Ascii, out);
    return out;
}

}  // namespace kestrix::jsontext
