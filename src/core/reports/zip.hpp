// Stored ZIP archives (the package of workbooks) and the CRC-32 they carry.
//
// Entries are written as they are (method 0, no compression), with CRC-32 check values, a
// fixed date and no ZIP64 records, so an archive must stay below 4 GiB and 65,535 entries:
// past either limit the writer returns an error instead of wrapping an offset or a count.
// The CRC-32 itself is in core/common, where the damaged-file check of the cleanup
// rules reads it too.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/crc32.hpp"
#include "platform/result.hpp"

namespace qmk::zip {

/// The standard CRC-32 table (reflected polynomial 0xEDB88320), filled once on first use.
/// Safe to call from several threads at once.
inline const std::array<uint32_t, 256>& crc32_table() { return checksum::crc32_table(); }

/// Continues a CRC-32 over `data`; start with `crc32_update(0, ...)` for a whole string.
inline uint32_t crc32_update(uint32_t crc, std::string_view data) {
    return checksum::crc32_update(crc, data);
}

/// The CRC-32 of ZIP and ISO 3309; an empty string gives 0.
inline uint32_t crc32(std::string_view data) { return checksum::crc32(data); }

/// A ZIP entry: its name and its bytes, stored as they are.
struct Entry {
    std::string name;
    std::string data;
};

/// The total size of a stored ZIP archive of entries with these name and data lengths,
/// or an error when a size, an offset or the entry count would not fit its ZIP field.
Result<uint64_t> zip_size(const std::vector<std::pair<uint64_t, uint64_t>>& name_and_data_sizes);

/// A ZIP archive of stored entries, in the given order.
Result<std::string> write_zip(const std::vector<Entry>& entries);

}  // namespace qmk::zip
