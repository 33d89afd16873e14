/*
 * Decodes fields from a byte view with one cursor, at_, which is moved only after a check that the
 * bytes are there. A caller loops until done(), takes a key with next(), and must then consume
 * that field's value, by reading or skipping it, or the value's bytes would be taken for the next
 * key.
 */
#include "core/ProtoWire.h"

#include <stdexcept>
#include <string>

namespace kestrix::core {

void ProtoWire::endsInsideField() const {
    throw std::runtime_error("the data ends inside a field (at byte " + std::to_string(at_) + ")");
}

std::uint64_t ProtoWire::longVarint() {
    std::uint64_t value = 0;
    // Seven bits a byte, lowest group first: 0xAC 0x02 gives 44 + (2 << 7) = 300. The shifts 0 to
    // 63 allow ten bytes.
    for (unsigned shift = 0; shift < 64; shift += 7) {
        need(1);
        const auto byte = static_cast<unsigned char>(data_[at_++]);
        value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) {
            return value;
        }
    }
    throw std::runtime_error("a number runs over ten bytes (at byte " + std::to_string(at_) + ")");
}

void ProtoWire::next(std::uint32_t& field, Type& type) {
    const std::uint64_t key = varint();
    // The low three bits are the wire type, the rest the field number: key 0x12 is field 2 of type
    // Bytes.
    const auto wire = static_cast<int>(key & 7);
    if (key >> 3 == 0 || key >> 3 > 0x1fffffff) {
        throw std::runtime_error("a field number out of range (at byte " + std::to_string(at_) +
                                 ")");
    }
    if (wire != Varint && wire != Fixed64 && wire != Bytes && wire != Fixed32) {
        throw std::runtime_error("wire type " + std::to_string(wire) +
                                 " is not one of protocol buffers' own (at byte " +
                                 std::to_string(at_) + ")");
    }
    field = static_cast<std::uint32_t>(key >> 3);
    type = static_cast<Type>(wire);
}

std::string_view ProtoWire::bytes() {
    const std::uint64_t length = varint();
    // Compared with what is left instead of adding to at_, as a huge length could wrap the sum.
    // Passing also means the casts to size_t lose nothing.
    if (length > data_.size() - at_) {
        throw std::runtime_error("a length of " + std::to_string(length) +
                                 " bytes runs past the end (at byte " + std::to_string(at_) + ")");
    }
    const std::string_view value = data_.substr(at_, static_cast<std::size_t>(length));
    at_ += static_cast<std::size_t>(length);
    return value;
}

void ProtoWire::skip(Type type) {
    switch (type) {
        case Varint:
            varint();
            break;
        case Fixed64:
            need(8);
            at_ += 8;
            break;
        case Bytes:
            bytes();
            break;
        case Fixed32:
            need(4);
            at_ += 4;
            break;
    }
}

}  // namespace kestrix::core
