// The Master File Table record table.
//
// `parse_chunk` keeps, for every record of one read chunk, the few facts the
// tree needs (40 bytes) and the names the record should appear under, stored
// once per chunk in a WTF-8 arena and referred to by 8-byte `NameRef`s.
// `merge_records` joins the chunks into one table indexed by record number,
// folds extension records into their base records and settles the final names
// of files that have several (long name over 8.3 name, one name per folder,
// hard links in other folders kept).
//
// Nothing here fails: records that are no FILE record, fail their fixups or
// are not in use are skipped (torn ones counted), references that point
// outside an arena read as the empty name, and extension records without a
// usable base are counted as orphans. A file's names are chosen among at most
// MAX_NAMES_PER_RECORD candidates (NTFS allows 1024 links; choosing is
// quadratic, and a damaged table may claim any number).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ntfs/mft_record.hpp"

namespace qmk::mft {

inline constexpr size_t MAX_NAMES_PER_RECORD = 4096;

struct NameRef {
    uint32_t off = 0;
    uint16_t chunk = 0;
    uint16_t len = 0;
};
static_assert(sizeof(NameRef) == 8);

/// One record's facts; all zero when the record is not in use.
struct RecordInfo {
    uint64_t size = 0;
    uint64_t alloc = 0;
    NameRef name;
    uint32_t parent = 0;  // parent folder of the own name; for an extension record its base
    uint32_t mtime = 0;
    uint32_t attributes = 0;
    uint16_t fragments = 0;
    uint8_t flags = 0;
    uint8_t name_space = 0;
};
static_assert(sizeof(RecordInfo) == 40);

/// A further name of a file: the name under which `record` appears in `parent`.
struct NameLink {
    NameRef name;
    uint32_t record = 0;
    uint32_t parent = 0;
    uint8_t name_space = 0;
    uint8_t from_ext = 0;
};
static_assert(sizeof(NameLink) == 20);

struct ExtInfo {
    uint64_t size = 0;
    uint64_t alloc = 0;
    uint32_t base = 0;
    uint32_t record = 0;
    uint32_t fragments = 0;
    uint8_t flags = 0;
};
static_assert(sizeof(ExtInfo) == 32);

struct ChunkRecords {
    std::vector<RecordInfo> infos;
    std::string names;  // WTF-8 name arena
    std::vector<NameLink> links;
    std::vector<ExtInfo> exts;
    uint64_t first_record = 0;
    uint32_t torn = 0;
};

struct MftRecords {
    std::vector<RecordInfo> infos;
    std::vector<std::string> arenas;
    std::vector<NameLink> extra_names;
    std::vector<std::pair<uint32_t, uint32_t>> ext_pairs;
    uint32_t torn = 0;
    uint32_t orphans = 0;
    uint32_t ext_names_hidden_by_base = 0;
    uint32_t short_names_replaced = 0;
    uint64_t records = 0;
    uint64_t bytes_read = 0;
    double read_ms = 0;
    double parse_ms = 0;
    double merge_ms = 0;
    uint64_t threads = 0;
    uint64_t chunk_mb = 0;

    /// The bytes a reference names; empty when it points outside the arenas.
    std::string_view name_bytes(const NameRef& r) const {
        if (r.chunk >= arenas.size()) return {};
        const std::string& a = arenas[r.chunk];
        if (r.off > a.size() || r.len > a.size() - r.off) return {};
        return std::string_view(a).substr(r.off, r.len);
    }
};

/// Rank of a name space when ordering a file's names: Win32 names first, then
/// POSIX, then DOS and anything else.
inline int namespace_rank(uint8_t ns) {
    if (ns == NS_WIN32 || ns == NS_WIN32_DOS) return 0;
    if (ns == NS_POSIX) return 1;
    return 2;
}

/// Parses one chunk of raw records (fixups are undone in place). `scratch` is
/// the calling thread's reusable record.
ChunkRecords parse_chunk(std::span<std::byte> bytes, uint64_t first_record, uint64_t record_size,
                         uint64_t sector_size, uint16_t chunk, FileRecord& scratch);
ChunkRecords parse_chunk(std::span<std::byte> bytes, uint64_t first_record, uint64_t record_size,
                         uint64_t sector_size, uint16_t chunk);

/// As `parse_chunk`, with each record's entry written to `infos` (one entry per record of
/// the chunk, all zero beforehand) instead of `out.infos`, so that a reader can parse straight
/// into the merged table. `out` gets the rest; its `infos` stays empty. Records beyond the end
/// of `infos` are left out.
void parse_chunk_into(std::span<std::byte> bytes, uint64_t first_record, uint64_t record_size,
                      uint64_t sector_size, uint16_t chunk, FileRecord& scratch,
                      std::span<RecordInfo> infos, ChunkRecords& out);

/// Joins all chunks of a table (any order) holding `record_count` records.
/// Fills every field but the read statistics.
MftRecords merge_records(std::vector<ChunkRecords> chunks, uint64_t record_count);

/// The part of `merge_records` that follows the placing of the chunks: `m.infos` and
/// `m.arenas` hold every chunk in record order, `links` and `exts` are the chunks' lists
/// joined in the same order. Folds the extension records into their bases and settles the
/// names of files that have several.
void merge_names(MftRecords& m, std::vector<NameLink> links, const std::vector<ExtInfo>& exts);

}  // namespace qmk::mft
