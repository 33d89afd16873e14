#pragma once

// Protocol buffers' wire format, for writing the community's geo files in
// tests and benchmarks: a number, and fields of a length or a number.

#include <cstdint>
#include <string>

namespace kestrix::test {

inline std::string protoVarint(std::uint64_t value) {
    std::string out;
    do {
        out += static_cast<char>((value & 0x7f) | (value >= 0x80 ? 0x80 : 0));
        value >>= 7;
    } while (value != 0);
    return out;
}

inline std::string lengthField(std::uint32_t number, const std::string& bytes) {
    return protoVarint(number << 3 | 2) + protoVarint(bytes.size()) + bytes;
}

inline std::string numberField(std::uint32_t number, std::uint64_t value) {
    return protoVarint(number << 3) + protoVarint(value);
}

}  // namespace kestrix::test
