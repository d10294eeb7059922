// The CRC-32 of ZIP, PNG and ISO 3309 (reflected polynomial 0xEDB88320).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qmk::checksum {

/// The standard CRC-32 table, filled once on first use. Safe to call from
/// several threads at once.
const std::array<uint32_t, 256>& crc32_table();

/// Continues a CRC-32 over `data`; start with `crc32_update(0, ...)` for a whole string.
uint32_t crc32_update(uint32_t crc, std::string_view data);

/// The CRC-32 of `data`; an empty string gives 0.
inline uint32_t crc32(std::string_view data) { return crc32_update(0, data); }

}  // namespace qmk::checksum
