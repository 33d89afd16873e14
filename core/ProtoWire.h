#pragma once

// A reader of protocol buffers' wire format, enough for the community's geo
// data files: fields one after another, each a key (field number and wire
// type) and a value. Every length is checked against what is left, so a
// truncated or hostile file ends in a std::runtime_error, never a read past
// the end.

#include <cstdint>
#include <string_view>

namespace kestrix::core {

class ProtoWire {
public:
    enum Type { Varint = 0, Fixed64 = 1, Bytes = 2, Fixed32 = 5 };

    explicit ProtoWire(std::string_view data) : data_(data) {}

    bool done() const { return at_ == data_.size(); }
    // The next field's key; throws for field number 0, the group types and
    // the unassigned ones.
    void next(std::uint32_t& field, Type& type);
    std::uint64_t varint() {
        // Keys, types and short lengths are a byte: read here, inline.
        if (at_ < data_.size() && static_cast<unsigned char>(data_[at_]) < 0x80) {
            return static_cast<unsigned char>(data_[at_++]);
        }
        return longVarint();
    }
    // A length-delimited value: a string, bytes or an embedded message.
    std::string_view bytes();
    // Passes over the value of a field that is not read.
    void skip(Type type);

private:
    // Checked for every byte of a number: inline, with the throw out of line.
    void need(std::size_t count) const {
        if (count > data_.size() - at_) {
            endsInsideField();
        }
    }
    [[noreturn]] void endsInsideField() const;
    std::uint64_t longVarint();

    std::string_view data_;
    std::size_t at_ = 0;
};

}  // namespace kestrix::core
