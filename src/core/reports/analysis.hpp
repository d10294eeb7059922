// What kinds of files fill a folder: bytes and file counts per file category, and within
// each category per extension (the 30 largest). One pass over the subtree with a heap
// stack of ids, so deep trees are safe; removed nodes and everything below them are
// skipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/tree/tree.hpp"

namespace qmk::analysis {

/// Extensions listed per category, largest first.
inline constexpr size_t MAX_EXTS = 30;
/// Longest extension (in bytes) that counts as one; longer ones count as none.
inline constexpr size_t MAX_EXT_BYTES = 15;

struct ExtStat {
    std::string ext;  // lower case, without the dot; empty for none
    uint64_t size = 0;
    uint64_t files = 0;
};

struct TypeStat {
    std::vector<ExtStat> exts;
    uint64_t size = 0;
    uint64_t files = 0;
    uint8_t category = 0;
};

/// The extension a name counts under: the bytes after its last '.', when 1 to 15 bytes
/// long, as UTF-8 (invalid sequences replaced) with ASCII letters lower-cased; else "".
std::string breakdown_ext(std::string_view name);

/// Per-category totals of the live files below `node` (or of `node` itself when it is a
/// file), categories without files left out, largest size first (stable).
std::vector<TypeStat> type_breakdown(const Tree& tree, uint32_t node);

}  // namespace qmk::analysis
