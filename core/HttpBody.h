#pragma once

// The end of one HTTP request's body: a Content-Length count of bytes, or
// the chunked coding up to its last chunk and trailer. A forwarded request
// is carried this far and no further, so bytes the client sends after it
// (its next request, for another host perhaps) never reach this origin.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/MessageEnd.h"

namespace kestrix::core {

class HttpBody : public relay::MessageEnd {
public:
    static HttpBody length(std::uint64_t bytes);
    static HttpBody chunked();

    std::optional<std::size_t> take(std::string_view bytes) override;
    bool ended() const override { return state_ == State::Ended; }

private:
    // Longest chunk-size line (with extensions) and trailer section taken.
    static constexpr std::size_t kMaxLineBytes = 4096;
    static constexpr std::size_t kMaxTrailerBytes = 32 * 1024;

    enum class State { Data, ChunkSize, ChunkDataEnd, Trailer, Ended };

    HttpBody() = default;
    bool step(char c);  // one byte of a chunked body outside chunk data

    State state_ = State::Ended;
    bool chunked_ = false;
    std::uint64_t remaining_ = 0;  // of the body, or of the current chunk
    bool sizeDigits_ = false;      // a chunk size has a digit
    bool sizeDone_ = false;        // extension or blanks after the size
    bool sawCr_ = false;           // the line's CR, which only LF may follow
    std::size_t lineBytes_ = 0;
    std::size_t trailerBytes_ = 0;
};

}  // namespace kestrix::core
