/*
 * Frames one LZ4 block behind a four-byte little-endian count of the bytes it holds, and reads
 * such a frame back. `append` writes the count, grows the output to liblz4's bound, compresses
 * into it and shrinks it to the packed size. `decode` checks the count against the caller's
 * limits, the block limit and the compression ratio before it allocates, then decompresses and
 * compares the size.
 */
#include "core/common/lz4block.hpp"

#include <lz4.h>

#include <climits>

#include "core/common/le.hpp"

namespace qmk::lz4block {

static_assert(MAX_DATA == LZ4_MAX_INPUT_SIZE);  // liblz4's block limit
static_assert(max_block(MAX_DATA) == LZ4_COMPRESSBOUND(LZ4_MAX_INPUT_SIZE));

Status append(std::string& out, std::string_view data) {
    if (data.size() > MAX_DATA)
        return Error::invalid_input("more than " + std::to_string(MAX_DATA) +
                                    " bytes for one LZ4 block");
    le::put32(out, static_cast<uint32_t>(data.size()));
    const int bound = LZ4_compressBound(static_cast<int>(data.size()));
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(bound));
    const int packed =
        LZ4_compress_default(data.data(), out.data() + at, static_cast<int>(data.size()), bound);
    if (packed <= 0) {
        // On failure the output goes back to its size before the call, the count just written
        // removed too.
        out.resize(at - 4);
        return Error::other("LZ4 could not compress the data");
    }
    out.resize(at + static_cast<size_t>(packed));
    return {};
}

Result<std::string> decode(std::string_view framed, const Limits& limits) {
    if (framed.size() < 4) return Error::other("the body is missing");
    const uint64_t len = le::get32(le::bytes_of(framed), 0);
    const std::string_view block = framed.substr(4);
    // liblz4 takes sizes as int, so a block past INT_MAX cannot be handed to it.
    if (len > limits.max_len || len > MAX_DATA || block.size() > static_cast<uint64_t>(INT_MAX))
        return Error::invalid_data("the body is larger than this build can decode");
    // Caps what the count may claim from the compressed size before the output is allocated, so a
    // few bytes cannot ask for a huge buffer.
    if (len > block.size() * MAX_RATIO)
        return Error::invalid_data("the body length does not fit the compressed data");
    std::string out(static_cast<size_t>(len), '\0');
    // An empty block decodes only when the count is 0 as well.
    const int got =
        block.empty() ? (len == 0 ? 0 : -1)
                      : LZ4_decompress_safe(block.data(), out.data(),
                                            static_cast<int>(block.size()), static_cast<int>(len));
    if (got < 0)
        return Error::other("the LZ4 block is damaged (decoder error at input byte " +
                            std::to_string(-got) + ")");
    if (static_cast<uint64_t>(got) != len) {
        // Where the caller allows it, a block that decodes to fewer bytes than its count is kept,
        // cut to what it produced.
        if (!limits.allow_short)
            return Error::other("the LZ4 block decodes to " + std::to_string(got) +
                                " bytes instead of " + std::to_string(len));
        out.resize(static_cast<size_t>(got));
    }
    return out;
}

}  // namespace qmk::lz4block
