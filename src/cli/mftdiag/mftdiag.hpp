// Master File Table diagnostics: the comparison of a tree read from the
// Master File Table (or a saved index brought up to date from the change
// journal) with the folder walk of the same folder.
//
// Nodes are matched by their full path, lower-cased with the full Unicode
// mapping, so letter case never makes a difference; of several live nodes
// with one key the highest id stands for it. Removed nodes take no part, so a
// file the journal removed gives no row once the walk no longer finds it.
// Only the folder bit and file sizes are compared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/common/json.hpp"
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

}  // namespace qmk::mftdiag
