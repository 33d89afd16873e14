/*
 * Reduces loosely typed JSON fields to integers. integerValue does the conversion and returns an
 * empty optional for what it cannot read; portValue adds the port range, and sameId compares
 * through it, so the ids 7 and "7" are equal.
 */
#include "src/config/NodeFields.h"

#include <cmath>
#include <string>

namespace kestrix::nodefields {

std::optional<long long> integerValue(const nlohmann::ordered_json& value) {
    if (value.is_number_integer()) {
        return value.get<long long>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Keeps the cast within long long, whose limit is about 9.22e18. 443.0 gives 443, 443.5
        // nothing.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18) {
            return static_cast<long long>(d);
        }
        return std::nullopt;
    }
    if (!value.is_string()) {
        return std::nullopt;
    }
    const auto& text = value.get_ref<const std::string&>();
    std::size_t digits = text.size() > 0 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (digits == text.size()) {
        return std::nullopt;
    }
    // stoll alone would accept leading blanks and stop at the first foreign character, reading
    // "443x" as 443.
    for (std::size_t i = digits; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
    }
    try {
        return std::stoll(text);
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
}

std::optional<std::uint16_t> portValue(const nlohmann::ordered_json& node) {
    const auto port = node.find("port");
    if (port == node.end()) {
        return std::nullopt;
    }
    const auto number = integerValue(*port);
    if (!number || *number < 1 || *number > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*number);
}

bool sameId(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
    const auto idA = a.find("id");
    const auto idB = b.find("id");
    if (idA == a.end() || idB == b.end()) {
        // Two nodes that both lack an id count as the same; one missing id makes them different.
        return idA == a.end() && idB == b.end();
    }
    const auto numberA = integerValue(*idA);
    const auto numberB = integerValue(*idB);
    if (numberA && numberB) {
        return *numberA == *numberB;
    }
    return *idA == *idB;
}

}  // namespace kestrix::nodefields
