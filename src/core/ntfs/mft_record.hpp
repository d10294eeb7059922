// FILE records of the NTFS Master File Table.
//
// Turns the bytes of one FILE record into the facts the reader needs: the
// update-sequence check (`check_fixups`), the attribute walk (`parse_attributes`)
// that fills a reusable `FileRecord`, and the decoders of data runs (mapping
// pairs) and $ATTRIBUTE_LIST entries.
//
// Every input is untrusted: all reads go through the bounds-checked
// little-endian helpers of `le` (a read past the end gives 0), every offset and
// length is checked against the record before use, and the decoders stop at
// the first bad entry keeping what came before. Nothing here allocates more
// than a small multiple of the bytes it is given.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/le.hpp"

namespace qmk::mft {

using Bytes = le::Bytes;

// UTF-16 names are copied as they lie on disk.
static_assert(std::endian::native == std::endian::little, "NTFS fields are read in host order");

inline constexpr uint64_t REF_MASK = 0xFFFFFFFFFFFFull;  // record number bits of a reference

/// Byte offsets of the fields of a FILE record's header (and of an INDX block's, which
/// share the update-sequence fields).
namespace rec_field {
inline constexpr size_t USA_OFFSET = 4;   // u16: where the update-sequence array lies
inline constexpr size_t USA_COUNT = 6;    // u16: its entries, the sequence number included
inline constexpr size_t LINKS = 18;       // u16: hard-link count
inline constexpr size_t FIRST_ATTR = 20;  // u16: offset of the first attribute
inline constexpr size_t FLAGS = 22;       // u16: 0x1 in use, 0x2 folder
inline constexpr size_t USED_SIZE = 24;   // u32: bytes in use
inline constexpr size_t BASE_REF = 32;    // u64: base record reference; 0 in a base record
inline constexpr size_t HEADER_SIZE = 48;
}  // namespace rec_field

/// Byte offsets of an attribute's header fields.
namespace attr_field {
inline constexpr size_t TYPE = 0;           // u32
inline constexpr size_t LENGTH = 4;         // u32: the whole attribute
inline constexpr size_t NON_RESIDENT = 8;   // u8
inline constexpr size_t NAME_LENGTH = 9;    // u8: UTF-16 units
inline constexpr size_t NAME_OFFSET = 10;   // u16
inline constexpr size_t FLAGS = 12;         // u16: 0x00FF compressed, 0x8000 sparse
inline constexpr size_t VALUE_LENGTH = 16;  // u32, resident
inline constexpr size_t VALUE_OFFSET = 20;  // u16, resident
inline constexpr size_t RESIDENT_HEADER = 22;
inline constexpr size_t START_VCN = 16;         // u64, non-resident
inline constexpr size_t RUNS_OFFSET = 32;       // u16, non-resident: the mapping pairs
inline constexpr size_t COMPRESSION_UNIT = 34;  // u16, non-resident
inline constexpr size_t ALLOCATED_SIZE = 40;    // u64, non-resident
inline constexpr size_t DATA_SIZE = 48;         // u64, non-resident
inline constexpr size_t VALID_SIZE = 56;        // u64, non-resident
inline constexpr size_t COMPRESSED_SIZE = 64;   // u64, when the header reaches 72 bytes
inline constexpr size_t NON_RESIDENT_HEADER = 64;
inline constexpr size_t MIN_LENGTH = 16;
}  // namespace attr_field

/// Byte offsets in the values of $STANDARD_INFORMATION and $FILE_NAME.
namespace value_field {
inline constexpr size_t SI_MTIME = 8;        // u64 FILETIME of the last write
inline constexpr size_t SI_ATTRIBUTES = 32;  // u32 file attribute bits
inline constexpr size_t SI_MIN = 36;
inline constexpr size_t FN_PARENT = 0;        // u64 reference of the folder
inline constexpr size_t FN_NAME_LENGTH = 64;  // u8: UTF-16 units
inline constexpr size_t FN_NAME_SPACE = 65;   // u8
inline constexpr size_t FN_NAME = 66;         // the units
}  // namespace value_field

inline constexpr uint32_t AT_STANDARD_INFORMATION = 0x10;
inline constexpr uint32_t AT_ATTRIBUTE_LIST = 0x20;
inline constexpr uint32_t AT_FILE_NAME = 0x30;
inline constexpr uint32_t AT_DATA = 0x80;
inline constexpr uint32_t AT_END = 0xFFFFFFFF;

/// Name spaces of $FILE_NAME.
inline constexpr uint8_t NS_POSIX = 0;
inline constexpr uint8_t NS_WIN32 = 1;
inline constexpr uint8_t NS_DOS = 2;
inline constexpr uint8_t NS_WIN32_DOS = 3;

/// File attribute bits of $STANDARD_INFORMATION used by the tree.
inline constexpr uint32_t FILE_ATTR_HIDDEN = 0x2;
inline constexpr uint32_t FILE_ATTR_SYSTEM = 0x4;
inline constexpr uint32_t FILE_ATTR_REPARSE = 0x400;

/// `FileRecord::flags` bits.
namespace rflag {
inline constexpr uint8_t IN_USE = 0x01;
inline constexpr uint8_t DIR = 0x02;
inline constexpr uint8_t ATTRIBUTE_LIST = 0x04;
inline constexpr uint8_t NON_RESIDENT = 0x08;
inline constexpr uint8_t SPARSE = 0x10;
inline constexpr uint8_t COMPRESSED = 0x20;
inline constexpr uint8_t DATA_VCN0 = 0x40;
inline constexpr uint8_t EXTENSION = 0x80;  // the base reference is not 0 (sequence bits included)
}  // namespace rflag

/// The flag names in bit order, as the diagnostics print them.
inline constexpr std::string_view FLAG_NAMES[8] = {"in_use",       "dir",      "attribute_list",
                                                   "non_resident", "sparse",   "compressed",
                                                   "data_vcn0",    "extension"};

/// One extent of an attribute's data; no `lcn` for a sparse extent.
struct Run {
    std::optional<int64_t> lcn;
    uint64_t clusters = 0;
    bool operator==(const Run&) const = default;
};

/// A $FILE_NAME: its units are `FileRecord::name_units[start .. start + len)`.
struct FileName {
    uint64_t parent = 0;
    uint32_t start = 0;
    uint8_t name_space = 0;
    uint8_t len = 0;
};

/// One non-resident piece of the unnamed $DATA.
struct DataPiece {
    uint64_t start_vcn = 0;
    std::vector<Run> runs;
};

/// One record's facts; a value is reused for many parses so its arrays keep capacity.
struct FileRecord {
    std::vector<FileName> names;
    std::vector<uint16_t> name_units;
    std::vector<DataPiece> data_pieces;      // with run collection only
    std::vector<std::byte> attr_list_bytes;  // resident $ATTRIBUTE_LIST, with run collection
    std::vector<Run> attr_list_runs;         // non-resident $ATTRIBUTE_LIST, with run collection
    uint64_t record = 0;
    uint64_t base = 0;
    uint64_t size = 0;
    uint64_t alloc = 0;
    uint64_t attr_list_size = 0;
    uint32_t mtime = 0;
    uint32_t attributes = 0;
    uint32_t fragments = 0;
    uint16_t links = 0;
    uint16_t data_attrs = 0;
    uint8_t flags = 0;

    std::span<const uint16_t> name_of(const FileName& n) const {
        return std::span<const uint16_t>(name_units).subspan(n.start, n.len);
    }
};

/// One $ATTRIBUTE_LIST entry.
struct AttrListEntry {
    uint64_t start_vcn = 0;
    uint64_t record = 0;
    uint32_t type = 0;
    bool named = false;
};

inline constexpr const char* NOT_FILE_RECORD = "not a FILE record";
inline constexpr const char* BAD_USA = "bad update sequence array";
inline constexpr const char* TORN_RECORD = "torn record (fixup mismatch)";

/// Checks and undoes the update-sequence protection in place, of a FILE record or (with
/// `magic` "INDX") an index block. Returns nullptr on success, else one of the three texts
/// above (a torn one begins "torn"; other magic than expected is NOT_FILE_RECORD).
const char* check_fixups(std::span<std::byte> rec, uint64_t sector_size,
                         std::string_view magic = "FILE");

/// Hands each attribute of a record whose fixups are applied to `visit(type, bytes)`, in
/// order, up to the end marker, the record's used size or the first attribute whose length
/// does not fit; `bytes` is the whole attribute, its length checked against the record.
template <typename Visit>
void for_each_attribute(Bytes rec, Visit&& visit) {
    if (rec.size() < rec_field::HEADER_SIZE) return;
    size_t used = le::get32(rec, rec_field::USED_SIZE);
    used = std::min(std::max(used, rec_field::HEADER_SIZE), rec.size());
    size_t p = le::get16(rec, rec_field::FIRST_ATTR);
    while (p < used && used - p >= attr_field::MIN_LENGTH) {
        const uint32_t type = le::get32(rec, p + attr_field::TYPE);
        if (type == AT_END) break;
        const size_t len = le::get32(rec, p + attr_field::LENGTH);
        if (len < attr_field::MIN_LENGTH || len > used - p) break;
        visit(type, rec.subspan(p, len));
        p += len;
    }
}

/// Walks the attributes of a record whose fixups are applied. False when the
/// bytes are no FILE record; never fails otherwise (a bad attribute ends the walk).
bool parse_attributes(Bytes rec, uint64_t record, bool collect, FileRecord& out);

/// Decodes NTFS mapping pairs; stops at the first bad pair, keeping earlier runs.
std::vector<Run> decode_data_runs(Bytes pairs);

/// Decodes $ATTRIBUTE_LIST entries; stops at the first bad entry.
std::vector<AttrListEntry> parse_attribute_list(Bytes list);

/// Unix seconds of a FILETIME, clamped to 0 .. 0xFFFFFFFF.
uint32_t filetime_to_unix(uint64_t ft);

}  // namespace qmk::mft
