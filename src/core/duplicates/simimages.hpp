// Similar pictures: pictures that look alike although their bytes differ (re-encoded, resized or
// slightly edited copies).
//
// Each picture is reduced to a small grey thumbnail by area averaging (our own resize, so that
// hashes stored in the cache stay the same from one version to the next) and turned into
// difference hashes: 64 horizontal and 64 vertical neighbour comparisons of a 9×9 thumbnail for
// a picture, the same for four strips of a long picture (one side more than three times the
// other), and 256 + 256 bits of a 17×17 thumbnail for a video frame. Two pictures are similar
// when few of their bits differ. The grouping is a leader clustering: membership is not
// transitive (a member is close to its leader, not necessarily to the other members). Runs of
// numbered files in one folder (bursts, exported frames, scanned pages) are found as sequences,
// so that they can be kept out of the groups they would flood.
//
// Hashes are cached in "image-hash-cache.json" in the data folder, keyed by path and trusted
// while the scanned size and time are unchanged. Keys keep the case of POSIX paths (those file
// systems tell "A.jpg" from "a.jpg"); Windows paths are lower-cased, as their volumes ignore case
// and the desktop application shares the file. A candidate whose path had to be shown with
// U+FFFD does without the cache (two such names may read alike), and a hash is stored only for a
// file that is still as scanned and was not last written between the run's first second and now
// (a later write in the same second could not be told by the whole-second key; a time past the
// present is as stable as one before the run). Hashing runs on the shared pool;
// the cache is locked only for a lookup or an insertion, never while a picture is decoded. A
// picture the workers could not open for want of descriptors is opened again after them, alone
// (see dupes.hpp).
//
// The grouping's neighbour search is exact: for small thresholds it looks pictures up in tables
// of hash pieces (two hashes within t bits agree on one of t + 1 pieces), and verifies every
// candidate with the full pair test; the result is the one a test of every pair gives.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/duplicates/dupes.hpp"
#include "core/duplicates/picture.hpp"
#include "core/duplicates/simcache.hpp"
#include "core/tree/tree.hpp"
#include "platform/result.hpp"

namespace qmk::simimages {

/// Horizontal and vertical difference bits of a 9×9 thumbnail.
struct HashPair {
    uint64_t h = 0;
    uint64_t v = 0;
    bool operator==(const HashPair&) const = default;
};

/// Bits that differ between two pairs (0 to 128).
uint32_t distance(const HashPair& a, const HashPair& b);

/// Difference bits of a 17×17 thumbnail: words 0-3 horizontal, 4-7 vertical.
struct FrameHash {
    std::array<uint64_t, 8> words{};
    bool operator==(const FrameHash&) const = default;
};

/// Bits that differ between two frame hashes (0 to 512).
uint32_t distance(const FrameHash& a, const FrameHash& b);

using Strips = std::array<HashPair, 4>;

/// One hashed picture.
struct Image {
    std::optional<Strips> segs;  // strip hashes of a long picture
    std::string path;
    uint64_t size = 0;
    HashPair hash;
    uint32_t id = 0;
    uint32_t mtime = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

/// Progress and control of a hashing run (pictures or videos), owned by the caller.
struct Progress {
    std::atomic<uint64_t> done{0};        // candidates finished
    std::atomic<uint64_t> total{0};       // candidates of the run
    std::atomic<uint64_t> read_bytes{0};  // sizes of the candidates that had to be decoded
    std::atomic<uint64_t> cache_hits{0};  // candidates answered from the cache
    std::atomic<bool> cancel{false};
    /// Set when a candidate could not be read even alone for want of a resource: the result
    /// leaves it out and is not the whole answer.
    std::atomic<dupes::ShortOf> short_of{dupes::ShortOf::Nothing};
};

/// One side more than three times the other (a side of 0 counts as 1 in the division).
bool is_long(uint32_t width, uint32_t height);

/// Files below `root`, not links, of at least `min` bytes, outside the zones (an id beyond the
/// zone list counts as zone 0), whose extension (after the last ".", ASCII letters lowered) is
/// one of `exts`; in walk order. `native_root` as for `dupes::candidates`.
std::vector<dupes::Candidate> candidates(const Tree& t, uint32_t root,
                                         const std::vector<uint8_t>& zones, uint64_t min,
                                         const std::vector<std::string>& exts,
                                         std::string_view native_root = {});

/// The picture in the regular file `native` (PNG, JPEG, WebP, GIF, BMP; at most 1 GiB decoded,
/// sharing `picture::pictures_budget` with the other pictures being decoded).
Result<picture::Picture> decode(const std::string& native);

/// A rectangle of a picture.
struct Rect {
    uint32_t x = 0, y = 0, width = 0, height = 0;
};

/// The `n`×`n` thumbnail of `r` (the whole picture by default) in 8-bit grey, row by row: area
/// averages in the picture's own format first, grey second.
std::vector<uint8_t> grey_thumbnail(const picture::Picture& p, uint32_t n,
                                    std::optional<Rect> r = std::nullopt);

/// Difference hash of the 9×9 thumbnail: bit 63 − (8y + x) is set when the right (h) or lower
/// (v) neighbour of (x, y) is strictly darker.
HashPair dhash9(const picture::Picture& p);
/// `dhash9` of the four strips of a long picture along its long side, in order.
Strips segment_hashes(const picture::Picture& p);
/// Difference hash of the 17×17 thumbnail: bit k = 16y + x in word k / 64 at bit k % 64.
FrameHash dhash17(const picture::Picture& p);

/// The pair test: whole hashes within `threshold` for two pictures that are not long; else
/// aspect ratios within a factor 1.1 and all four strips within `threshold`.
bool similar(const Image& a, const Image& b, uint32_t threshold);

// Grouping.

/// Groups of positions, leader first: each position in turn leads the later positions that pass
/// `test(leader, other)` and are not in a group yet.
std::vector<std::vector<uint32_t>> cluster(size_t n,
                                           const std::function<bool(uint32_t, uint32_t)>& test);

/// Groups of similar pictures (item indices, leader first), largest summed size first; items
/// marked in `skip` take no part. Larger pictures lead.
std::vector<std::vector<uint32_t>> group(const std::vector<Image>& items, uint32_t threshold,
                                         const std::vector<bool>& skip);
/// The same with whole-picture hashes alone, long pictures included.
std::vector<std::vector<uint32_t>> group_whole(const std::vector<Image>& items, uint32_t threshold,
                                               const std::vector<bool>& skip);

/// The name lower-cased with each run of digits (with single "-", ".", ":" or "_" between
/// digits) replaced by "#"; nothing when the name holds no digit.
std::optional<std::string> sequence_pattern(std::string_view name);

struct Sequence {
    std::string folder;             // of the first member, as written
    std::string pattern;            // shared name pattern
    std::vector<uint32_t> members;  // item indices, by path
    uint64_t total = 0;             // summed sizes
};

/// Five or more pictures of one folder whose names share a pattern, largest total first, and
/// the mask of the items that belong to one.
std::pair<std::vector<Sequence>, std::vector<bool>> sequences(const std::vector<Image>& items);

// The hash cache.

struct ImageEntry {
    uint64_t size = 0;
    uint32_t mtime = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    HashPair hash;
    bool operator==(const ImageEntry&) const = default;
};

struct Cache {
    std::map<std::string, ImageEntry> map;  // key → whole picture
    std::map<std::string, Strips> seg;      // key → strips of a long picture

    /// "image-hash-cache.json" in the data folder.
    static std::string file();
    /// The cache in `path`; empty when the file is missing, unreadable or not of the form.
    static Cache load(const std::string& path);
    /// The cache of a file's text (what `load` does after reading).
    static Cache parse(std::string_view text);
    /// The compact JSON text: {"map":{...},"seg":{...}}.
    std::string text() const;
    /// Writes the text in one write, creating the folder first.
    Status save(const std::string& path) const;

    /// The key of a path as scanned (see the module comment).
    static std::string key(std::string_view path);
};

using SharedCache = simcache::Shared<Cache>;

/// Hashes every candidate (from the cache when it can) on the shared pool; the pictures that
/// were answered or decoded, in candidate order. New hashes go into `cache`. The decoded
/// pictures share `budget`. A picture that could not be opened for want of descriptors or
/// memory is tried again once the pool is done, alone; when that fails too it is left out and
/// `progress.short_of` says what ran out.
std::vector<Image> hash_all(std::vector<dupes::Candidate> cands, Cache& cache, Progress& progress,
                            picture::Budget& budget = picture::pictures_budget());
/// One candidate of `hash_all`. When the picture could not be opened or read for want of a
/// resource, nothing, with what ran out in `short_by` (when given) and the candidate counted
/// nowhere, so that it can be tried again.
std::optional<Image> hash_one(const dupes::Candidate& c, Progress& progress, SharedCache& cache,
                              picture::Budget& budget = picture::pictures_budget(),
                              dupes::ShortOf* short_by = nullptr);

}  // namespace qmk::simimages
