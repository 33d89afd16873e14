// Our reading of JSON from outside or from disk, and the one-line text form
// of our files: a document is read or refused (a syntax error, or nesting
// deeper than the limit); what is read writes out in both forms, reads back
// as the same value, and the ASCII form holds nothing outside ASCII.

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "src/fileTools/JsonText.h"

using namespace kestrix;
using Json = nlohmann::ordered_json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json value;
    try {
        value = jsontext::parse(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const jsontext::TooDeep&) {
        return 0;
    } catch (const Json::exception&) {
        // A syntax error, or a number beyond a double's range.
        return 0;
    }
    for (const jsontext::Chars chars : {jsontext::Chars::Utf8, jsontext::Chars::Ascii}) {
        const std::string text = jsontext::dump(value, chars);
        if (jsontext::parse(text) != value) {
            std::abort();
        }
        if (chars == jsontext::Chars::Ascii) {
            for (const unsigned char c : text) {
                if (c >= 0x80) {
                    std::abort();
                }
            }
        }
    }
    return 0;
}
