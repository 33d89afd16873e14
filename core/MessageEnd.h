#pragma once

// Finds where one message ends in a byte stream that is read piece by piece,
// for a tunnel that carries one message from its client side and no more.

#include <cstddef>
#include <optional>
#include <string_view>

namespace kestrix::relay {

class MessageEnd {
public:
    virtual ~MessageEnd() = default;
    // How many of `bytes`, the next ones of the stream, belong to the
    // message; nullopt when they cannot continue it.
    virtual std::optional<std::size_t> take(std::string_view bytes) = 0;
    virtual bool ended() const = 0;
};

}  // namespace kestrix::relay
