/*
 * Finds where a request body ends in a stream that arrives in pieces of any size. The position is
 * kept in the object between calls, so take() must be given the pieces in order and without gaps.
 * A counted body goes from Data to Ended; a chunked one cycles through ChunkSize, Data and
 * ChunkDataEnd, and leaves through Trailer. take() passes over data in bulk and hands the framing
 * bytes to step() one by one.
 */
#include "core/HttpBody.h"

#include <algorithm>

namespace kestrix::core {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

HttpBody HttpBody::length(std::uint64_t bytes) {
    HttpBody body;
    body.remaining_ = bytes;
    body.state_ = bytes == 0 ? State::Ended : State::Data;
    return body;
}

HttpBody HttpBody::chunked() {
    HttpBody body;
    body.chunked_ = true;
    body.state_ = State::ChunkSize;
    return body;
}

// Returns how many of the bytes belong to the body: fewer than given means it ended among them,
// nullopt that the chunked framing is malformed. Once the body has ended, the result is 0.
std::optional<std::size_t> HttpBody::take(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size() && state_ != State::Ended) {
        if (state_ == State::Data) {
            // Compared in 64 bits, as remaining_ may exceed a 32-bit size_t; the smaller value
            // always fits.
            const auto n = static_cast<std::size_t>(
                std::min<std::uint64_t>(remaining_, bytes.size() - at));
            at += n;
            remaining_ -= n;
            if (remaining_ == 0) {
                state_ = chunked_ ? State::ChunkDataEnd : State::Ended;
            }
            continue;
        }
        if (!step(bytes[at++])) {
            return std::nullopt;
        }
    }
    return at;
}

// Lines end in CR LF or a bare LF; a CR anywhere else is refused, as an
// origin may read it as a line end of its own.
bool HttpBody::step(char c) {
    if (sawCr_ && c != '\n') {
        return false;
    }
    if (c == '\r') {
        sawCr_ = true;
        return true;
    }
    const bool lineEnd = c == '\n';
    sawCr_ = false;
    switch (state_) {
        case State::ChunkSize:
            if (lineEnd) {
                if (!sizeDigits_) {
                    return false;
                }
                // A chunk of size 0 is the last one: it has no data, and the trailer follows
                // directly.
                state_ = remaining_ == 0 ? State::Trailer : State::Data;
                sizeDigits_ = sizeDone_ = false;
                lineBytes_ = 0;
                return true;
            }
            if (++lineBytes_ > kMaxLineBytes) {
                return false;
            }
            if (sizeDone_) {
                return true;  // a chunk extension: not ours to read
            }
            if (const int digit = hexValue(c); digit >= 0) {
                // Checked before multiplying, so the size cannot overflow. The first digit finds
                // remaining_ at 0, as the previous chunk was counted down: "1a" gives 1, then 1 *
                // 16 + 10 = 26.
                if (remaining_ >> 56 != 0) {
                    return false;
                }
                remaining_ = remaining_ * 16 + static_cast<unsigned>(digit);
                sizeDigits_ = true;
                return true;
            }
            if (sizeDigits_ && (c == ';' || c == ' ' || c == '\t')) {
                sizeDone_ = true;
                return true;
            }
            return false;
        case State::ChunkDataEnd:
            if (!lineEnd) {
                return false;
            }
            state_ = State::ChunkSize;
            return true;
        case State::Trailer:
            if (++trailerBytes_ > kMaxTrailerBytes) {
                return false;
            }
            if (lineEnd) {
                // A CR is never counted in lineBytes_, so a lone CR LF is an empty line too and
                // ends the body.
                if (lineBytes_ == 0) {
                    state_ = State::Ended;
                }
                lineBytes_ = 0;
            } else {
                ++lineBytes_;
            }
            return true;
        case State::Data:
        case State::Ended:
            break;
    }
    return false;
}

}  // namespace kestrix::core
