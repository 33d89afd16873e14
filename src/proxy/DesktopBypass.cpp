/*
 * Splits the bypass list at each ";" and sorts every entry into the GNOME and KDE lists or, when
 * neither desktop can express it, into `leftOut`. `from` tries the forms in turn: no wildcard, an
 * address prefix, "*.domain", then "*.name.*". The GNOME and KDE lists grow in step, in the order
 * of the entries, and duplicates are kept.
 */
#include "src/proxy/DesktopBypass.h"

#include <optional>

namespace kestrix {
namespace {

// "a.b.*": one to three whole octets, then the wildcard, as a CIDR range.
std::optional<std::string> addressPrefix(const std::string& entry) {
    if (entry.size() < 3 || entry.compare(entry.size() - 2, 2, ".*") != 0) {
        return std::nullopt;
    }
    std::vector<int> octets;
    std::size_t at = 0;
    // Stops before the final ".*", whose dot ends the last octet, so `find` succeeds each time. In
    // "172.16.*" the bound is 6: the dots are found at 3 and 6, and `at` becomes 7.
    while (at < entry.size() - 2) {
        const std::size_t dot = entry.find('.', at);
        const std::string part = entry.substr(at, dot - at);
        // The tests for length and digits come before stoi, which would otherwise throw on text or
        // on a number too large.
        if (part.empty() || part.size() > 3 ||
            part.find_first_not_of("0123456789") != std::string::npos || std::stoi(part) > 255) {
            return std::nullopt;
        }
        octets.push_back(std::stoi(part));
        at = dot + 1;
    }
    if (octets.empty() || octets.size() > 3) {
        return std::nullopt;
    }
    std::string cidr;
    for (std::size_t n = 0; n < 4; ++n) {
        cidr += n ? "." : "";
        cidr += std::to_string(n < octets.size() ? octets[n] : 0);
    }
    return cidr + "/" + std::to_string(octets.size() * 8);
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// A host or domain name without wildcards: labels joined by single dots.
bool isName(const std::string& text) {
    return !text.empty() && text.find('*') == std::string::npos && text.front() != '.' &&
           text.back() != '.' && text.find("..") == std::string::npos;
}

}  // namespace

// "com.cn" needs its own entry, as "*.qq.cn" does not cover "qq.com.cn".
const std::vector<std::string> DesktopBypass::siteDomains = {"com", "cn", "com.cn"};

DesktopBypass DesktopBypass::from(const std::string& white_list) {
    DesktopBypass lists;
    // Both forms of "this domain and every name below it".
    const auto domain = [&lists](const std::string& name) {
        lists.gnome.push_back("*." + name);
        lists.kde.push_back("." + name);
    };
    const auto asIs = [&lists](const std::string& entry) {
        lists.gnome.push_back(entry);
        lists.kde.push_back(entry);
    };
    std::size_t start = 0;
    // With "<=" a closing ";" yields one last empty entry, which is skipped; after the final entry
    // `start` is size + 1 and the loop ends.
    while (start <= white_list.size()) {
        std::size_t end = white_list.find(';', start);
        if (end == std::string::npos) {
            end = white_list.size();
        }
        const std::string entry = white_list.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) {
            continue;
        }
        if (entry.find('*') == std::string::npos) {
            asIs(entry);
            continue;
        }
        if (const auto cidr = addressPrefix(entry)) {
            asIs(*cidr);
            continue;
        }
        if (startsWith(entry, "*.")) {
            const std::string rest = entry.substr(2);
            if (isName(rest)) {
                domain(rest);  // "*.domain"
                continue;
            }
            // Where the closing ".*" would begin: 2 for "qq.*", leaving "qq". 0 means that there
            // is no room for a name before it, as in "*.*".
            const std::size_t wild = rest.size() > 2 ? rest.size() - 2 : 0;
            if (wild > 0 && rest.compare(wild, 2, ".*") == 0 && isName(rest.substr(0, wild))) {
                // "*.name.*": the site under each of its domains.
                for (const std::string& top : DesktopBypass::siteDomains) {
                    domain(rest.substr(0, wild) + "." + top);
                }
                continue;
            }
        }
        lists.leftOut.push_back(entry);
    }
    return lists;
}

}  // namespace kestrix
