#include "tests/support/GeoDat.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "tests/support/ProtoWriter.h"

namespace kestrix::test {
namespace {

// The result is a view into the caller's text and must not outlive it. Dropping \r lets files with
// Windows line ends read the same.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// CIDR message: the address (1) in network order, the prefix (2).
std::string cidr(const std::string& network) {
    const auto slash = network.find('/');
    if (slash == std::string::npos) {
        throw std::runtime_error("\"" + network + "\" is not a network");
    }
    const std::string address = network.substr(0, slash);
    unsigned char bytes[16];
    // An IPv6 address has a colon in every spelling and a dotted IPv4 address has none, so this
    // settles the family.
    const bool v6 = address.find(':') != std::string::npos;
    if (::inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), bytes) != 1) {
        throw std::runtime_error("\"" + network + "\" is not a network");
    }
    const std::string digits = network.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(digits) > (v6 ? 128u : 32u)) {
        throw std::runtime_error("\"" + network + "\" is not a network");
    }
    const unsigned prefix = std::stoul(digits);
    return lengthField(1, std::string(reinterpret_cast<const char*>(bytes), v6 ? 16 : 4)) +
           numberField(2, prefix);
}

// Domain message: its type (1: Plain 0, Regex 1, Domain 2, Full 3), value
// (2) and attributes (3: a key (1) with a true value (2)), from
// "KIND:VALUE [@ATTRIBUTE]...".
std::string domain(const std::string& line) {
    static const std::map<std::string, int, std::less<>> types = {
        {"keyword", 0}, {"regexp", 1}, {"suffix", 2}, {"full", 3}};
    std::istringstream words(line);
    std::string rule;
    words >> rule;
    const auto colon = rule.find(':');
    const auto type = types.find(rule.substr(0, colon));
    if (colon == std::string::npos || type == types.end()) {
        throw std::runtime_error("\"" + rule + "\" is not suffix:, full:, keyword: or regexp:");
    }
    std::string message = numberField(1, type->second) + lengthField(2, rule.substr(colon + 1));
    for (std::string attribute; words >> attribute;) {
        if (attribute.size() < 2 || attribute.front() != '@') {
            throw std::runtime_error("\"" + attribute + "\" is not an @attribute");
        }
        message += lengthField(3, lengthField(1, attribute.substr(1)) + numberField(2, 1));
    }
    return message;
}

// Entries (1) of a code (1) and items (2), in the order the lines first
// name each category.
GeoDatFile list(const std::vector<GeoLine>& lines, std::string (*item)(const std::string&)) {
    GeoDatFile file;
    std::map<std::string, std::string> items;
    for (const GeoLine& line : lines) {
        // This must come before the += below, which creates the entry and would make every
        // category look known.
        if (items.find(line.category) == items.end()) {
            file.categories.push_back(line.category);
        }
        items[line.category] += lengthField(2, item(line.value));
    }
    // The map sorts by name, so the order comes from file.categories. Lines of one category need
    // not be adjacent, and only the encoded code is in upper case.
    for (const std::string& category : file.categories) {
        file.bytes += lengthField(1, lengthField(1, upper(category)) + items[category]);
    }
    return file;
}

}  // namespace

std::vector<GeoLine> geoTextLines(const std::string& text, std::string_view header) {
    std::vector<GeoLine> lines;
    std::size_t number = 0;
    for (std::size_t at = 0; at < text.size();) {
        // A last line without a newline ends at the end of the text; the next start then lies past
        // it and stops the loop.
        const auto end = std::min(text.find('\n', at), text.size());
        const std::string_view line = trimmed(std::string_view(text).substr(at, end - at));
        at = end + 1;
        // Counts comments and blank lines too, so the number in an error matches the file.
        if (++number == 1) {
            if (line != header) {
                throw std::runtime_error("the first line is not \"" + std::string(header) + "\"");
            }
            continue;
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // The line is already trimmed, so a blank inside it is followed by some text and the value
        // cannot be empty.
        const auto blank = line.find_first_of(" \t");
        if (blank == std::string_view::npos) {
            throw std::runtime_error("line " + std::to_string(number) + " has no value");
        }
        lines.push_back(
            {std::string(line.substr(0, blank)), std::string(trimmed(line.substr(blank)))});
    }
    return lines;
}

GeoDatFile geoipDat(const std::vector<GeoLine>& lines) {
    return list(lines, cidr);
}

GeoDatFile geositeDat(const std::vector<GeoLine>& lines) {
    return list(lines, domain);
}

}  // namespace kestrix::test
