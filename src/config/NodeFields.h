#pragma once

// Reading the loosely typed fields of a node record: the service sends "id"
// as a number and "port" as a number or as decimal text.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace kestrix::nodefields {

// A JSON integer, a whole floating-point number or a text of decimal digits
// (with an optional sign) as an integer; nothing for anything else.
std::optional<long long> integerValue(const nlohmann::ordered_json& value);

// The node's "port" when it is a usable TCP port (1 to 65535).
std::optional<std::uint16_t> portValue(const nlohmann::ordered_json& node);

// Whether two nodes have the same "id": compared as integers where both
// read as one, as JSON values otherwise.
bool sameId(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

}  // namespace kestrix::nodefields
