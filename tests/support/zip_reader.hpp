// A strict reader of the stored ZIP archives the workbook writer makes, for tests: it
// walks the end record, the central directory and every local header and reports the
// first thing that does not agree.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace qmk::testing_support {

// One entry: its name, its stored bytes, and the CRC from the central record, which is copied but
// not checked against the data.
struct ZipItem {
    std::string name;
    std::string data;
    uint32_t crc = 0;
};

// When a check fails, ok stays false and problem is set; entries then hold only those read before
// it.
struct ZipListing {
    bool ok = false;
    std::string problem;
    std::vector<ZipItem> entries;
    uint32_t central_offset = 0;
};

// Reads `bytes` bytes at `at` as little-endian, starting from the last byte: bytes 0x34 0x12 give
// 0x1234.
inline uint32_t zip_le(std::string_view s, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

inline ZipListing read_zip(std::string_view z) {
    ZipListing out;
    auto fail = [&out](std::string why) {
        out.problem = std::move(why);
        return out;
    };
    // The end record is taken to be the last 22 bytes, so an archive with a comment fails here.
    if (z.size() < 22) return fail("shorter than an end record");
    const size_t end = z.size() - 22;
    if (z.substr(end, 4) != std::string_view("PK\x05\x06", 4)) return fail("no end record");
    const uint32_t count = zip_le(z, end + 10, 2);
    // The entries on this disk (offset 8) must equal the total (offset 10).
    if (zip_le(z, end + 8, 2) != count) return fail("entry counts differ");
    const uint32_t cd_size = zip_le(z, end + 12, 4);
    const uint32_t cd_off = zip_le(z, end + 16, 4);
    out.central_offset = cd_off;
    // The directory must exactly fill the gap before the end record; uint64_t keeps the sum from
    // wrapping.
    if (uint64_t{cd_off} + cd_size != end)
        return fail("central directory does not end at the end record");
    size_t p = cd_off;
    for (uint32_t i = 0; i < count; ++i) {
        if (p + 46 > end || z.substr(p, 4) != std::string_view("PK\x01\x02", 4)) {
            return fail("bad central record");
        }
        const uint32_t crc = zip_le(z, p + 16, 4);
        const uint32_t csize = zip_le(z, p + 20, 4);
        const uint32_t usize = zip_le(z, p + 24, 4);
        const uint32_t nlen = zip_le(z, p + 28, 2);
        const uint32_t xlen = zip_le(z, p + 30, 2);
        const uint32_t clen = zip_le(z, p + 32, 2);
        const uint32_t loff = zip_le(z, p + 42, 4);
        // Offset 10 is the compression method, and 0 means stored; the extra field and comment
        // must be empty.
        if (zip_le(z, p + 10, 2) != 0 || xlen != 0 || clen != 0)
            return fail("not a plain stored entry");
        if (csize != usize) return fail("sizes differ");
        ZipItem item;
        item.name = std::string(z.substr(p + 46, nlen));
        item.crc = crc;
        // Local headers must sit before the directory, and the fixed part of a local header is 30
        // bytes.
        if (uint64_t{loff} + 30 > cd_off ||
            z.substr(loff, 4) != std::string_view("PK\x03\x04", 4)) {
            return fail("bad local header");
        }
        if (zip_le(z, loff + 14, 4) != crc || zip_le(z, loff + 18, 4) != csize ||
            zip_le(z, loff + 22, 4) != usize || zip_le(z, loff + 26, 2) != nlen ||
            zip_le(z, loff + 28, 2) != 0) {
            return fail("local header disagrees with the central record of " + item.name);
        }
        if (z.substr(loff + 30, nlen) != item.name) return fail("names differ");
        if (uint64_t{loff} + 30 + nlen + usize > cd_off)
            return fail("data runs into the directory");
        item.data = std::string(z.substr(loff + 30 + nlen, usize));
        out.entries.push_back(std::move(item));
        // A central record is 46 fixed bytes plus the name, since the extra and comment lengths
        // were required to be zero.
        p += 46 + nlen;
    }
    if (p != end) return fail("central directory size is wrong");
    out.ok = true;
    return out;
}

}  // namespace qmk::testing_support
