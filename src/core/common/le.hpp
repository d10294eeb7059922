// Little-endian fields of the binary formats: FILE records and index blocks, change-journal
// records, saved index files, the digest cache, the ZIP package of workbooks and the treemap
// encoding.
//
// Reads are bounds-checked and never fail: a field that does not lie wholly inside the bytes
// reads as 0, so a parser checks its lengths and offsets once and cannot read past the end
// when it forgets. Values are assembled byte by byte (memcpy-free and independent of the
// host's order, never a cast over the buffer). Writes append to a byte string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qmk::le {

using Bytes = std::span<const std::byte>;

/// The bytes of a text, for the readers below.
inline Bytes bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

/// The `width`-byte (0 to 8) unsigned field at `off`; 0 when it does not fit.
inline uint64_t get_n(Bytes b, size_t off, size_t width) {
    if (width > 8 || off > b.size() || width > b.size() - off) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i)
        v |= static_cast<uint64_t>(std::to_integer<uint8_t>(b[off + i])) << (8 * i);
    return v;
}
inline uint8_t get8(Bytes b, size_t off) { return static_cast<uint8_t>(get_n(b, off, 1)); }
inline uint16_t get16(Bytes b, size_t off) { return static_cast<uint16_t>(get_n(b, off, 2)); }
inline uint32_t get32(Bytes b, size_t off) { return static_cast<uint32_t>(get_n(b, off, 4)); }
inline uint64_t get64(Bytes b, size_t off) { return get_n(b, off, 8); }

/// Appends the low `width` bytes of `v`, lowest first.
inline void put_n(std::string& out, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void put16(std::string& out, uint16_t v) { put_n(out, v, 2); }
inline void put32(std::string& out, uint32_t v) { put_n(out, v, 4); }
inline void put64(std::string& out, uint64_t v) { put_n(out, v, 8); }

}  // namespace qmk::le
