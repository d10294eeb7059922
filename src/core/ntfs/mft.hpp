// The NTFS Master File Table reader: volume access, table geometry and the
// parallel read of all records.
//
// A drive letter names a volume through the drive table of the platform layer
// (FERROVANE_VOLUMES). The volume data that Windows would answer for
// FSCTL_GET_NTFS_VOLUME_DATA is computed here from the boot sector and from
// record 0, with every field checked. `open_mft` locates the $MFT's extents
// from record 0, its attribute list and its extension records; `read_all_records`
// cuts those extents into chunks that 1 to 32 reader threads of its own share
// (under a limit on memory, those it leaves room for beside the table), read
// unbuffered on their own handles and parse at once (mft_table.hpp), straight
// into the table's entries, whose room the calling thread makes while the first
// reads are under way.
//
// Memory that runs out, for a buffer or a reader's thread, is thrown as
// std::bad_alloc on the calling thread (a thread refused for another reason
// than memory as std::system_error, "resource unavailable, try again"), so that
// the command ends with its one line for it.
//
// The volume is untrusted: cluster and record sizes are powers of two within
// fixed bounds, byte arithmetic over run lengths saturates, the valid data
// length never exceeds the volume, and the attribute list of record 0 is read
// only up to NTFS's own maximum. Errors are ready-to-show texts in
// `Error::message`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/json.hpp"
#include "core/ntfs/mft_record.hpp"
#include "core/ntfs/mft_table.hpp"
#include "core/tree/tree.hpp"
#include "platform/result.hpp"
#include "platform/volume.hpp"

namespace qmk::mft {

/// Largest $ATTRIBUTE_LIST NTFS writes; a longer claim is cut to this.
inline constexpr uint64_t MAX_ATTR_LIST_BYTES = 256 * 1024;
/// Largest cluster NTFS supports.
inline constexpr uint64_t MAX_CLUSTER_BYTES = 2 * 1024 * 1024;
/// Largest FILE record accepted.
inline constexpr uint64_t MAX_RECORD_BYTES = 64 * 1024;
/// Chunks are numbered in 16 bits.
inline constexpr uint64_t MAX_CHUNKS = 65535;
/// Reader threads of one table read.
inline constexpr uint64_t MAX_THREADS = 32;
/// Largest chunk a reader buffers at once.
inline constexpr uint64_t MAX_CHUNK_MB = 1024;

/// What the volume would report as its NTFS volume data.
struct VolumeData {
    uint32_t bytes_per_sector = 0;
    uint32_t bytes_per_cluster = 0;
    uint32_t bytes_per_record = 0;
    int64_t mft_valid_data_length = 0;  // 0 when record 0 does not say
    int64_t mft_start_lcn = 0;
    uint64_t volume_bytes = 0;  // the smaller of the boot sector's figure and the source
};

/// Checks a boot sector (at least 512 bytes) and derives the volume's geometry;
/// `mft_valid_data_length` stays 0. The error says which field is wrong.
Result<VolumeData> parse_boot_sector(Bytes boot);

/// The unnamed $DATA's valid data length from record 0's bytes (fixups applied), 0 when absent.
uint64_t record0_valid_length(Bytes rec);

struct Geometry {
    uint64_t record_size = 0;
    uint64_t cluster_size = 0;
    uint64_t sector_size = 0;
    uint64_t valid_data_length = 0;
    uint64_t mft_start_lcn = 0;
    bool rec0_attribute_list = false;
    uint64_t rec0_runs = 0;
    uint64_t rec0_bytes = 0;
    std::vector<uint64_t> rec0_extension_records;
    uint64_t total_runs = 0;
    uint64_t total_bytes = 0;
    std::vector<std::string> warnings;

    /// The twelve members above, in this order.
    json::Value serialize() const;
};

struct MftVolume {
    std::string drive;
    std::vector<Run> runs;
    Geometry geometry;
    platform::VolumeFile handle;
    uint64_t cluster_size = 0;
    uint64_t record_size = 0;
    uint64_t sector_size = 0;
    uint64_t valid_data_length = 0;
};

/// Opens the volume of a drive text ("X:", "x:\dir") for raw reads.
Result<platform::VolumeFile> open_volume(std::string_view drive, bool unbuffered);

/// "無法開啟磁碟 …" for a failed open of `drive`.
std::string open_error_text(std::string_view drive, const Error& e);

/// Exactly `len` bytes at `offset`, read in whole `align`-sized blocks.
Result<std::vector<std::byte>> read_at_aligned(platform::VolumeFile& h, uint64_t align,
                                               uint64_t offset, uint64_t len);

/// The volume data of an open volume: boot sector and record 0.
Result<VolumeData> volume_data(platform::VolumeFile& h);

/// Opens the $MFT of a drive.
Result<MftVolume> open_mft(std::string_view drive);

/// One record's raw bytes (fixups not applied).
Result<std::vector<std::byte>> read_record(MftVolume& v, uint64_t record);

/// Joins $DATA pieces into one run list in VCN order; gaps become sparse runs,
/// overlapping pieces are dropped, each with a warning.
std::vector<Run> mft_run_list(std::vector<DataPiece> pieces, std::vector<std::string>& warnings);

/// Saturating helpers for byte figures taken from the volume.
inline uint64_t sat_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? ~0ull : r;
}
inline uint64_t sat_add(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? ~0ull : r;
}

struct Chunk {
    uint64_t disk_offset = 0;
    uint64_t bytes = 0;
    uint64_t first_record = 0;
    bool operator==(const Chunk&) const = default;
};

/// The chunks of a table and the number of records it holds. Cutting stops
/// once more than MAX_CHUNKS chunks exist (the caller refuses such a table).
std::pair<std::vector<Chunk>, uint64_t> split_chunks(const std::vector<Run>& runs,
                                                     uint64_t cluster_size, uint64_t record_size,
                                                     uint64_t valid_data_length,
                                                     uint64_t chunk_bytes);

struct MftStats {
    uint64_t records = 0;
    uint64_t bytes_read = 0;
    double read_ms = 0;
    double parse_ms = 0;
    double build_ms = 0;
    uint64_t threads = 0;
    uint64_t chunk_mb = 0;
    uint32_t torn = 0;
    uint32_t orphans = 0;

    /// The nine members above, in this order.
    json::Value serialize() const;
};

/// (bytes read so far, total bytes); called from reader threads, possibly at once.
using ProgressFn = std::function<void(uint64_t, uint64_t)>;

/// Reads and parses the whole table with up to `threads` readers (0 = one): under a limit on
/// memory as many as it leaves room for and the system starts, one at least; the table's
/// `threads` says how many read.
Result<MftRecords> read_all_records(const MftVolume& v, uint64_t threads, uint64_t chunk_mb,
                                    const ProgressFn& progress);

struct BenchTarget {
    std::string path;
    uint64_t offset = 0;
    uint64_t length = 0;
};

/// Unbuffered read speed: (bytes read, elapsed seconds). A target path
/// "\\.\X:" names the whole volume of drive X (through the drive table).
/// A target that the file system reads only through the page cache fails the
/// run ("{path}: {why}"), so no memory speed passes for disk speed. The run
/// has exactly `threads` readers, or throws what it could not have for them.
Result<std::pair<uint64_t, double>> read_bench(const std::vector<BenchTarget>& targets,
                                               uint64_t threads, uint64_t chunk_mb);

// ---------------------------------------------------------------- tree

/// Fixed record numbers of NTFS.
inline constexpr uint32_t ROOT_RECORD = 5;
inline constexpr uint32_t EXTEND_RECORD = 11;
inline constexpr uint32_t LAST_SYSTEM_RECORD = 15;

/// Parent-to-children index: the links of parent p are `children[offsets[p] ..
/// offsets[p + 1])` with the names in `names`.
struct ChildIndex {
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> children;
    std::vector<NameRef> names;
};

ChildIndex children_index(const MftRecords& m);
/// `children_index` with the records cut into blocks of `block` for oneTBB's workers (tests
/// use small blocks to check that the result does not depend on them).
ChildIndex children_index_in_blocks(const MftRecords& m, uint64_t block);

/// The record of a folder named by "X:\a\b" (case-insensitive), none when a
/// component is missing.
std::optional<uint32_t> find_subtree(const MftRecords& m, const ChildIndex& idx,
                                     std::string_view path);

/// The unfinished tree below `root` (the caller runs `Tree::finish`). Each
/// folder record is entered once, so a parent cycle on a damaged volume ends.
Result<Tree> build_tree_from_records(const MftRecords& m, const ChildIndex& idx, uint32_t root,
                                     std::string_view root_text);
/// `build_tree_from_records` with the work cut into pieces of about `block` links for
/// oneTBB's workers (tests use small pieces to check that the tree does not depend on them).
Result<Tree> build_tree_in_blocks(const MftRecords& m, const ChildIndex& idx, uint32_t root,
                                  std::string_view root_text, uint64_t block);

struct MftScan {
    Tree tree;
    MftStats stats;
};

/// The finished tree of a folder read from its volume's Master File Table.
Result<MftScan> scan_path_with(std::string_view path, uint64_t threads, uint64_t chunk_mb);
Result<MftScan> scan_path(std::string_view path);

/// Reader threads by default: the processor count clamped to 2 … 8, 4 when unknown.
uint64_t default_threads();

}  // namespace qmk::mft
