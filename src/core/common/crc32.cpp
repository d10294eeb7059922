/*
 * Computes the reflected CRC-32 byte by byte from a table built once, and keeps the inversion
 * inside crc32_update so that feeding "ab" as "a" then "b" gives the same result as one call.
 */
#include "core/common/crc32.hpp"

namespace qmk::checksum {

const std::array<uint32_t, 256>& crc32_table() {
    // A function-local static is initialised once even under concurrent first calls, as C++11
    // requires.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

uint32_t crc32_update(uint32_t crc, std::string_view data) {
    const auto& table = crc32_table();
    // The inversion on entry undoes the one on return, which is what lets a result be passed back
    // in to continue.
    uint32_t c = ~crc;
    for (char ch : data) c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
    return ~c;
}

}  // namespace qmk::checksum
