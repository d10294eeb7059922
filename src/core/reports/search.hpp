// Node search: which nodes of a scanned tree match a filter.
//
// A query combines a name text or name pattern, category and extension sets, a
// size range, a minimum age, a subtree, files only, outermost empty folders and
// installer files. Matching runs over the node array in contiguous chunks of at
// least MIN_CHUNK ids on the shared oneTBB pool; results come back in id order.
// Only ASCII letters are folded when comparing names (a node's "search name" is
// its raw WTF-8 bytes with A-Z lowered), while the query text itself gets full
// Unicode lower-casing; so "É" in a query never finds "É" in a name.
//
// `glob_match` is the name pattern (kept in core/common, where the cleanup rules'
// file-name patterns read it too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/glob.hpp"
#include "core/tree/tree.hpp"

namespace qmk::search {

/// Smallest number of ids one parallel chunk evaluates.
inline constexpr size_t MIN_CHUNK = 4096;
/// Ids returned by `search` when `Query::limit` is 0.
inline constexpr size_t DEFAULT_LIMIT = 500;

struct Query {
    std::string text;               ///< name text or pattern; empty: no name test
    std::vector<uint8_t> cats;      ///< categories (any of); makes the search files-only
    std::vector<std::string> exts;  ///< extensions (any of); makes the search files-only
    uint64_t min_size = 0;
    uint64_t max_size = 0;  ///< 0: no upper bound
    uint64_t now = 0;       ///< reference time in Unix seconds; 0: current time
    size_t limit = 0;       ///< ids returned by `search`; 0: DEFAULT_LIMIT
    uint32_t older_than_days = 0;
    uint32_t within = 0;              ///< when not 0: only nodes strictly below this node
    std::optional<uint8_t> category;  ///< exact category (does not make it files-only)
    bool files_only = false;
    bool empty_dirs = false;  ///< only outermost empty folders
    bool installers = false;  ///< only installer files; makes it files-only
};

struct Found {
    std::vector<uint32_t> ids;  ///< the largest matches, size then id descending
    size_t total = 0;           ///< number of all matches
    uint64_t total_size = 0;    ///< sum of `size` over all matches
    double elapsed_ms = 0.0;
};

/// Matches, their count and total size, and the ids of the `limit` largest.
Found search(const tree::Tree& tree, const Query& query);

/// Ids of all matches in ascending order.
std::vector<uint32_t> matching_ids(const tree::Tree& tree, const Query& query);

/// Whole-text wildcard match on bytes: '*' any run of characters, '?' one
/// character (measured by its first byte), anything else itself. No escapes.
inline bool glob_match(std::string_view pattern, std::string_view text) {
    return glob::match(pattern, text);
}

/// Installer file names (lower case): .msi, .msix, .appx, .msixbundle,
/// .appxbundle, or .exe with "setup", "install" or "安裝" in the name.
bool is_installer_name(std::string_view name);

}  // namespace qmk::search
