// Master File Table diagnostics: the comparison of a tree read from the
// Master File Table (or a saved index brought up to date from the change
// journal) with the folder walk of the same folder, the `mft-diff` command
// built on it with its raw record dumps, and the two small commands
// `read-bench` (unbuffered read speed) and `frag-fixture` (a file written
// block by block in shuffled order).
//
// Nodes are matched by their full path, lower-cased with the full Unicode
// mapping, so letter case never makes a difference; of several live nodes
// with one key the highest id stands for it. Removed nodes take no part, so a
// file the journal removed gives no row once the walk no longer finds it.
// Only the folder bit and file sizes are compared.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli/args.hpp"
#include "core/common/json.hpp"
#include "core/ntfs/mft.hpp"
#include "core/tree/tree.hpp"

namespace qmk::mftdiag {

/// One difference between the two trees.
struct DiffRow {
    std::string_view kind;  // "only_walk", "only_mft", "only_mft_walk_denied", "kind", "size"
    std::string path;
    std::optional<uint64_t> walk_size;
    std::optional<uint64_t> mft_size;
    std::optional<uint64_t> stat_size;
    std::optional<uint32_t> stat_links;
    std::optional<uint64_t> record;
    bool dir = false;

    bool operator==(const DiffRow&) const = default;
    /// The eight members in declaration order; absent values as null.
    json::Value serialize() const;
};

/// Lower-cased full path of every live node -> its id (the highest id of a key).
std::unordered_map<std::string, uint32_t> path_index(const Tree& tree);

/// Every difference of `mft` (the first tree) against `walk`, the largest
/// size difference first (stable).
std::vector<DiffRow> diff_trees(const Tree& mft, const Tree& walk);

/// Which side was wrong once `stat_size` is known.
std::string_view verdict(const DiffRow& row);

// ---------------------------------------------------------------- mft-diff

/// The command "mft-diff": both trees of a folder, their differences checked
/// against the file system, "diff.tsv", "summary.json" and the records folder.
void cmd_mft_diff(cli::Args args);

/// Per key: the number of rows and the sum of (MFT size - walk size), as the
/// object {"bytes_mft_minus_walk": text, "count": n} under each key in order.
json::Value tally_json(const std::vector<std::pair<std::string, const DiffRow*>>& keyed);

/// The entries directly below `folder` that hold the largest net differences
/// (MFT minus walk), at most 30, as [name, sum text] pairs; zero sums left out.
json::Value top_folders(const std::vector<DiffRow>& rows, std::string_view folder);

// ---------------------------------------------------------------- records

/// The names of the set bits of a record flags byte in bit order, joined by ",".
std::string record_flags_text(uint8_t flags);

/// One object per attribute-list entry: "named", "record", "start_vcn", "type".
json::Value attribute_list_json(const std::vector<mft::AttrListEntry>& entries);

/// What one raw record holds, decoded on a copy of its bytes (fixups applied
/// to the copy): the record object of "index.json" without its "file" member.
json::Value record_json(uint64_t number, std::span<const std::byte> raw, uint64_t sector_size);

/// What the record table holds for record `r` (the "table" object of "index.json").
json::Value table_json(const mft::MftRecords& table, uint64_t r);

/// Writes "mft-{}.bin" for record 0 and each extension record of record 0.
void dump_mft_own_records(mft::MftVolume& vol, const std::string& records_dir);

/// For the first `n` rows that carry a record number: the raw records (base
/// and extensions) as ".bin" files and the decoded list "index.json".
void inspect_rows(const std::vector<DiffRow>& rows, uint64_t n, const mft::MftRecords& table,
                  mft::MftVolume& vol, const std::string& records_dir);

// ---------------------------------------------------------------- benches

/// The argument after the first one equal to `name`; `fallback` when absent or last.
std::string arg_value_or(cli::Args args, std::string_view name, std::string_view fallback);

/// The unsigned decimal numbers of a comma-separated list; other parts are dropped.
std::vector<uint64_t> parse_list(std::string_view text);

/// The command "read-bench": unbuffered reads of files or of a drive's $MFT,
/// one line per (chunk size, thread count) and a closing JSON array.
void cmd_read_bench(cli::Args args);

/// True when the absolute path lies below a folder "rs-quaymark-fixtures" or
/// "artifacts/fixtures" (whole components, any letter case).
bool fixture_file_allowed(std::string_view abs_path);

/// The block order of the shuffled fixture: 0 .. blocks-1 shuffled by a
/// fixed xorshift64 Fisher-Yates pass.
std::vector<uint64_t> shuffled_blocks(uint64_t blocks);

/// The command "frag-fixture": rewrites a fixture file 4 KiB block by block
/// in shuffled order.
void cmd_frag_fixture(cli::Args args);

}  // namespace qmk::mftdiag
