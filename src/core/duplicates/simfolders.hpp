// Similar folders: pairs of folders in one scanned tree whose contents largely coincide.
//
// Two stages. The candidate stage reads the tree alone: files of equal name (ASCII case folded)
// and size in two places vote for the pair of their parent folders, and for the pairs of
// ancestors above them as long as the folder names on both sides stay equal; pairs that share
// enough bytes, and enough in proportion to their size, remain, and a pair below another listed
// pair gives way to it. The confirmation stage pairs each candidate's files by relative path and
// size and compares their partial digests (size, first and last 64 KiB) through the digest cache,
// then recomputes the share from the confirmed bytes. Files in zones (caches, program folders,
// version history) take no part.
//
// Limits: a name that more than `max_bucket` files share casts no votes (so a bucket costs at
// most max_bucket² / 2 climbs), and only `max_pairs` candidates reach the content check.
// Relative paths are joined with the tree's own separator, so on a POSIX tree a name holding a
// backslash never matches a subfolder's file.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/duplicates/dupes.hpp"
#include "core/tree/tree.hpp"

namespace qmk::simfolders {

struct Options {
    double min_share = 0.5;            // shared bytes / union bytes of a candidate pair
    uint64_t min_shared = 10'485'760;  // fewest shared bytes of a candidate pair
    uint64_t min_file = 4096;          // smallest file that votes
    uint64_t max_bucket = 64;          // most files of one name and size that still vote
    uint64_t max_pairs = 200;          // candidate pairs kept after sorting
};

struct Pair {
    uint64_t shared = 0;   // bytes both folders hold
    uint64_t union_ = 0;   // max(bytes_a + bytes_b − shared, 1)
    double ratio = 0;      // shared / union_
    uint64_t bytes_a = 0;  // folder bytes of `a`
    uint64_t bytes_b = 0;
    uint32_t a = 0;  // the folder with the smaller id
    uint32_t b = 0;
    bool confirmed = false;
};

/// One file present in both folders under the same relative path with the same size.
struct FilePair {
    std::string path_a;
    std::string path_b;
    uint64_t size = 0;
    uint32_t id_a = 0;
    uint32_t id_b = 0;
    uint32_t mtime_a = 0;
    uint32_t mtime_b = 0;
    std::string native_a;  // the bytes that open the file
    std::string native_b;
    bool exact_a = true;  // the path spells every name exactly (none needed U+FFFD)
    bool exact_b = true;
};

/// Per node id: the sizes of the files below it (the node itself for a file) whose zone is 0,
/// over the subtree of `root`; 0 for nodes outside it. An id beyond the zone list is zone 0.
std::vector<uint64_t> folder_bytes(const Tree& t, uint32_t root, const std::vector<uint8_t>& zones);

/// Candidate pairs from names and sizes alone, largest `shared` first, at most `max_pairs`.
std::vector<Pair> candidates(const Tree& t, uint32_t root, const std::vector<uint8_t>& zones,
                             const Options& options);

/// Removes the pairs that lie below another listed pair (an ancestor of `a` paired with an
/// ancestor of `b`); the others keep their order.
void keep_topmost(const Tree& t, std::vector<Pair>& pairs);

/// The files below `folder` outside zones and links: relative path (names lower-cased, joined
/// with the tree's separator) → (node id, size).
std::map<std::string, std::pair<uint32_t, uint64_t>> relative_files(
    const Tree& t, uint32_t folder, const std::vector<uint8_t>& zones);

/// The files of `a` and `b` with equal relative paths and sizes. `native_root` as for
/// `dupes::candidates`.
std::vector<FilePair> file_pairs(const Tree& t, uint32_t a, uint32_t b,
                                 const std::vector<uint8_t>& zones,
                                 std::string_view native_root = {});

/// The candidates whose files, compared by partial digest, still share `min_share` of their
/// bytes; largest confirmed `shared` first. Runs one job per pair on the shared pool. A pair one
/// of whose files could not be read for want of descriptors or memory is checked again once the
/// pool is done, alone; when that fails too `progress.short_of` says what ran out.
std::vector<Pair> confirm(std::vector<std::pair<Pair, std::vector<FilePair>>> work,
                          double min_share, std::mutex& lock, dupes::HashCache& cache,
                          dupes::Progress& progress);

}  // namespace qmk::simfolders
