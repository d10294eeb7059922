// One LZ4 block (no frame) behind the u32 length it decodes to: the body of saved index
// files and the whole digest cache.
//
// Decoding is bounded before anything is allocated: the stated length must stay within the
// caller's cap and within what the block could possibly expand to (LZ4 writes at most 255
// bytes of output per byte of input), so a damaged or hostile length never asks for more
// memory than the file can justify. liblz4 handles blocks of at most `MAX_DATA` bytes either
// way, which caps what can be encoded too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qmk::lz4block {

/// Largest input liblz4 compresses and largest output it decodes (LZ4_MAX_INPUT_SIZE).
inline constexpr uint64_t MAX_DATA = 0x7E000000;
/// LZ4 writes at most this many output bytes per input byte.
inline constexpr uint64_t MAX_RATIO = 255;

/// Largest block LZ4 makes of `n` input bytes (LZ4_COMPRESSBOUND).
constexpr uint64_t max_block(uint64_t n) { return n + n / 255 + 16; }

/// Appends the u32 length of `data` and its LZ4 block to `out`. InvalidInput when `data` is
/// larger than `MAX_DATA`.
Status append(std::string& out, std::string_view data);

/// What `decode` accepts.
struct Limits {
    uint64_t max_len = MAX_DATA;  // largest stated length
    bool allow_short = false;     // a block that decodes to less than stated is kept as far
                                  // as it goes, instead of refused
};

/// The bytes of a u32 length and the LZ4 block after it (`framed` holds both and nothing
/// else). Errors (InvalidData for impossible lengths, Other for a missing or damaged block)
/// carry a text without a prefix, for the caller to put its own before it.
Result<std::string> decode(std::string_view framed, const Limits& limits = {});

}  // namespace qmk::lz4block
