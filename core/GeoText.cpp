/*
 * Turns text or protocol-buffer data into calls on a callback, keeping no state between calls.
 * read() cuts the text into lines and passes each category and value as views into it; readList()
 * walks the fields of a list and passes one entry at a time. Both call back while still reading,
 * so a caller may already hold earlier entries when a later one throws. Errors from the callback
 * are thrown again with the line or entry number in front.
 */
#include "core/GeoText.h"

#include <algorithm>
#include <stdexcept>

#include "core/ProtoWire.h"

namespace kestrix::core {
namespace {

// Upper case is refused, not folded, so the text format must spell its categories in lower case.
bool isCategoryChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '!' ||
           c == '@';
}

// Blanks and tabs are tested one character at a time here: the standard
// find_first_of and find_first_not_of search their set with a call for each
// character, a quarter of the time a large file took.
bool isBlankOrTab(char c) {
    return c == ' ' || c == '\t';
}

// Without blanks, tabs and CRs at either end.
std::string_view trimmed(std::string_view line) {
    const auto isSpace = [](char c) { return isBlankOrTab(c) || c == '\r'; };
    while (!line.empty() && isSpace(line.front())) {
        line.remove_prefix(1);
    }
    while (!line.empty() && isSpace(line.back())) {
        line.remove_suffix(1);
    }
    return line;
}

}  // namespace

// Only A-Z changes, whatever the locale, so the bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string GeoText::lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

void GeoText::readList(
    const std::string& data,
    const std::function<void(const std::string&, const std::vector<std::string_view>&)>& entry) {
    ProtoWire list(data);
    // The number also advances for skipped fields, so it is a position among all top-level fields,
    // counted from 1.
    for (std::size_t number = 1; !list.done(); ++number) {
        std::uint32_t field = 0;
        ProtoWire::Type type{};
        list.next(field, type);
        if (field != 1 || type != ProtoWire::Bytes) {
            list.skip(type);
            continue;
        }
        try {
            ProtoWire message(list.bytes());
            std::string code;
            std::vector<std::string_view> items;
            // The code may stand before or after the items, so nothing is passed on until the
            // message is read to its end. If the code is repeated, the last one counts.
            while (!message.done()) {
                message.next(field, type);
                if (field == 1 && type == ProtoWire::Bytes) {
                    code = lowered(message.bytes());
                } else if (field == 2 && type == ProtoWire::Bytes) {
                    items.push_back(message.bytes());
                } else {
                    message.skip(type);
                }
            }
            if (code.empty()) {
                throw std::runtime_error("no country code");
            }
            entry(code, items);
        } catch (const std::runtime_error& error) {
            throw std::runtime_error("entry " + std::to_string(number) + ": " + error.what());
        }
    }
}

void GeoText::read(const std::string& text, std::string_view header,
                   const std::function<void(std::string_view, std::string_view)>& entry) {
    std::size_t lineNumber = 0;
    std::size_t at = 0;
    bool sawHeader = false;
    while (at < text.size()) {
        // Without a final newline find() gives npos, which min() turns into the text's size; `at`
        // then lies one past the end and the loop stops.
        const auto end = std::min(text.find('\n', at), text.size());
        const auto line = trimmed(std::string_view(text).substr(at, end - at));
        at = end + 1;
        ++lineNumber;
        const auto where = [&] { return "line " + std::to_string(lineNumber) + ": "; };
        // Tested before comments and blank lines are skipped, so neither may come ahead of the
        // header.
        if (!sawHeader) {
            if (line != header) {
                throw std::runtime_error("the first line is not \"" + std::string(header) + "\"");
            }
            sawHeader = true;
            continue;
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const auto blank = static_cast<std::size_t>(
            std::find_if(line.begin(), line.end(), isBlankOrTab) - line.begin());
        if (blank == line.size()) {
            throw std::runtime_error(where() + "expected a category and a value");
        }
        // "cn suffix:cn" has its blank at 2, giving "cn" and "suffix:cn". The line is already
        // trimmed, so neither part can be empty here.
        const std::string_view category = line.substr(0, blank);
        const std::string_view value = trimmed(line.substr(blank));
        for (char c : category) {
            if (!isCategoryChar(c)) {
                throw std::runtime_error(where() + "a category name holds a-z, 0-9, -, _, ! or @");
            }
        }
        try {
            entry(category, value);
        } catch (const std::exception& error) {
            throw std::runtime_error(where() + error.what());
        }
    }
    // Reached without a header only when the text is empty, as the loop then never runs.
    if (!sawHeader) {
        throw std::runtime_error("the first line is not \"" + std::string(header) + "\"");
    }
}

}  // namespace kestrix::core
