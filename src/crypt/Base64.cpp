/*
 * Converts bytes to Base64 lines and back. encodeMime builds the whole text first and then cuts it
 * into lines, while decodeLenient makes one pass, gathering six bits per data character and
 * emitting bytes when a group of four fills or its padding completes. Both rely on the same
 * alphabet, which the decode table inverts.
 */
#include "src/crypt/Base64.h"

#include <array>
#include <cstdint>

#include "src/crypt/Aescrypt.h"

namespace kestrix::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kLineLength = 76;
constexpr int kNotData = -1;

// Built at compile time: the 64 alphabet characters map to their index, all other byte values to
// kNotData.
constexpr std::array<int, 256> makeDecodeTable() {
    std::array<int, 256> table{};
    for (auto& entry : table) {
        entry = kNotData;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
    return table;
}

constexpr auto kDecodeTable = makeDecodeTable();

}  // namespace

std::string encodeMime(const std::string& bytes) {
    std::string flat;
    flat.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts to uint8_t stop a negative char from spreading its sign bits over the triple.
        // "Man" is 0x4d616e, which splits into 19, 22, 5, 46 and gives "TWFu".
        const std::uint32_t triple = static_cast<std::uint8_t>(bytes[i]) << 16 |
                                     static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                                     static_cast<std::uint8_t>(bytes[i + 2]);
        flat += kAlphabet[triple >> 18 & 0x3f];
        flat += kAlphabet[triple >> 12 & 0x3f];
        flat += kAlphabet[triple >> 6 & 0x3f];
        flat += kAlphabet[triple & 0x3f];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The absent bytes count as zero bits: "M" gives "TQ==" and "Ma" gives "TWE=".
        std::uint32_t triple = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (rest == 2) {
            triple |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        }
        flat += kAlphabet[triple >> 18 & 0x3f];
        flat += kAlphabet[triple >> 12 & 0x3f];
        flat += rest == 2 ? kAlphabet[triple >> 6 & 0x3f] : '=';
        flat += '=';
    }

    std::string lines;
    lines.reserve(flat.size() + flat.size() / kLineLength);
    // The break goes before each line but the first, so none trails: 88 characters become 76, LF,
    // 12.
    for (std::size_t start = 0; start < flat.size(); start += kLineLength) {
        if (start > 0) {
            lines += '\n';
        }
        lines.append(flat, start, kLineLength);
    }
    return lines;
}

std::string decodeLenient(const std::string& text) {
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int dataInGroup = 0;
    int pads = 0;
    for (const char c : text) {
        if (c == '=') {
            // A pad before the group's second data character cannot end a
            // group, so it is noise like any other foreign character.
            if (dataInGroup < 2) {
                continue;
            }
            // Data characters and pads must add up to four: "TQ==" needs both pads, "TWE=" one.
            if (dataInGroup + ++pads >= 4) {
                // 2 data characters carry one byte, 3 carry two; the
                // leftover low bits are fill and dropped.
                if (dataInGroup == 2) {
                    // Two characters hold 12 bits: for "TQ" that is 1232, and shifted right by 4
                    // it gives 77, "M".
                    bytes += static_cast<char>(bits >> 4 & 0xff);
                } else {
                    bytes += static_cast<char>(bits >> 10 & 0xff);
                    bytes += static_cast<char>(bits >> 2 & 0xff);
                }
                // Text after complete padding is ignored.
                return bytes;
            }
            continue;
        }
        const int value = kDecodeTable[static_cast<unsigned char>(c)];
        if (value == kNotData) {
            continue;
        }
        // A data character cancels an unfinished pad, so "TQ=E=" reads as "TWE=" would: three data
        // characters and one pad, two bytes.
        pads = 0;
        bits = bits << 6 | static_cast<std::uint32_t>(value);
        if (++dataInGroup == 4) {
            bytes += static_cast<char>(bits >> 16 & 0xff);
            bytes += static_cast<char>(bits >> 8 & 0xff);
            bytes += static_cast<char>(bits & 0xff);
            bits = 0;
            dataInGroup = 0;
        }
    }
    if (dataInGroup != 0) {
        throw InvalidBase64Error("invalid Base64: the last group holds " +
                                 std::to_string(dataInGroup) +
                                 " data characters without enough padding");
    }
    return bytes;
}

}  // namespace kestrix::base64
