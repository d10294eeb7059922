// Duplicate files: files with identical content inside one scanned tree.
//
// Three narrowing steps: files are bucketed by exact size; each bucket is cut down by a partial
// BLAKE3 digest (the size, the first and the last 64 KiB: the whole file up to 128 KiB), which
// also yields the file's identity so that hard links count once; survivors over 128 KiB are
// confirmed by a digest of the whole content. Digests come from and go to `HashCache`, a
// persistent map keyed by path, scanned size, scanned time and kind, so a second search over an
// unchanged folder reads no content.
//
// Files are opened only when they are regular files, without blocking and without following a
// link. A file whose size or time no longer match the scan has changed since: it leaves the
// search instead of being reported under stale figures, and nothing is cached for it.
//
// Cache keys keep the case of POSIX paths (those file systems tell "A.bin" from "a.bin");
// Windows paths are lower-cased, as those volumes ignore case and the cache file is shared with
// the desktop application. Two candidates of one search whose keys still collide bypass the
// cache. A digest is not cached for a file last written between the second the search started
// and now, so a write later in such a second, which the whole-second key cannot tell, never
// hides behind it (`settled`, the rule of the picture and video caches too).
//
// A file that cannot be opened for want of descriptors (or of memory) says nothing about the
// file: it is a shortage of this process, which the parallel workers cause together by holding
// a file each. Such a file is read again once the parallel pass is over, when no other file of
// the search is open. Only when it cannot be read even then does it leave the search, and the
// progress record tells the caller what ran out (`short_of`): the groups are then not whole
// and must not be shown as if they were.
//
// The cache file is untrusted input: its size and the stated length of its record stream are
// bounded before anything is allocated, and every damage reads as an empty cache (or as the
// complete records before a cut).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/tree/tree.hpp"
#include "platform/fileread.hpp"
#include "platform/result.hpp"

namespace qmk::dupes {

using Digest = std::array<uint8_t, 32>;

/// Partial digests read at most this much of a file; larger files also get a full digest.
inline constexpr uint64_t PARTIAL_LIMIT = 131'072;
inline constexpr size_t PARTIAL_READ = 65'536;
inline constexpr size_t FULL_READ = 1'048'576;

/// Largest cache file read (compressed), and largest record stream it may claim.
inline constexpr uint64_t CACHE_MAX_FILE = 512ull << 20;
inline constexpr uint64_t CACHE_MAX_STREAM = 1ull << 30;

struct Candidate {
    std::string path;    // display path (`Tree::path`)
    uint64_t size = 0;   // as scanned
    uint32_t id = 0;     // node id
    uint32_t mtime = 0;  // as scanned, Unix seconds
    std::string native;  // the bytes that open the file
    bool exact = true;   // `path` spells every name exactly (none needed U+FFFD)
};

/// What ran out when a file could not be worked on even with no other file of the search open.
enum class ShortOf : uint8_t {
    Nothing,      // every file was worked on, or failed for reasons of its own
    Descriptors,  // file descriptors (handles) of the process or the system
    Memory,
    Threads,  // a thread or process that could not be started
};

/// What ran out, told by the error of an open or a read: `Nothing` for a failure of the file.
ShortOf short_of(const Error& e);

/// Notes `what` in `into` unless something ran out before (the first cause is the one told).
void note_short(std::atomic<ShortOf>& into, ShortOf what);

/// After a pass on the pool: runs `job(i)` once more, one at a time on the calling thread, for
/// each `i` (in order) whose `again(i)` says what ran out for it; `again(i)` is cleared first
/// and `job` sets it again when its run runs short. The first that runs short even alone is
/// noted in `short_of` and ends the retries (the search has failed); so does `cancel`.
template <typename Again, typename Job>
void retry_alone(size_t count, std::atomic<ShortOf>& short_of, const std::atomic<bool>& cancel,
                 Again&& again, Job&& job) {
    for (size_t i = 0; i < count; ++i) {
        if (again(i) == ShortOf::Nothing) continue;
        if (short_of.load() != ShortOf::Nothing || cancel.load()) return;
        again(i) = ShortOf::Nothing;
        job(i);
        note_short(short_of, again(i));
    }
}

struct Progress {
    std::atomic<uint64_t> done{0};
    std::atomic<uint64_t> total{0};
    std::atomic<uint64_t> read_bytes{0};
    std::atomic<uint64_t> cache_hits{0};
    std::atomic<uint8_t> phase{0};
    std::atomic<bool> cancel{false};
    /// Set when a file could not be read even alone for want of a resource: the groups found
    /// leave it out and are not the whole answer.
    std::atomic<ShortOf> short_of{ShortOf::Nothing};
};

struct Group {
    std::vector<uint32_t> ids;
    std::vector<uint32_t> needed;
    uint64_t size = 0;
    uint64_t wasted = 0;
};

struct HashKey {
    std::string path;  // already in key form (see `HashCache::key_path`)
    uint64_t size = 0;
    uint32_t mtime = 0;
    uint8_t kind = 0;  // 0 partial digest, 1 full digest
    bool operator==(const HashKey&) const = default;
};

struct HashKeyHash {
    size_t operator()(const HashKey& k) const noexcept;
};

class HashCache {
  public:
    /// "hash-cache.bin" in the data folder.
    static std::string file();
    /// The cache in `path`; empty when the file is missing, unreadable or damaged.
    static HashCache load(const std::string& path);
    /// The cache from the bytes of a cache file (what `load` does after reading).
    static HashCache decode(std::string_view bytes);
    /// Writes every entry in one write, creating the parent folder first.
    Status save(const std::string& path) const;
    /// The bytes `save` writes.
    Result<std::string> encode() const;

    /// The key form of a path: POSIX paths (beginning with "/") unchanged, others lower-cased
    /// with full Unicode lower-casing.
    static std::string key_path(std::string_view path);

    /// The digest cached for the path as scanned (turned into key form here).
    std::optional<Digest> get(std::string_view path, uint64_t size, uint32_t mtime,
                              uint8_t kind) const;
    /// The digest cached under a key already in key form.
    std::optional<Digest> get_key(const HashKey& key) const;
    /// Adds the entry or replaces the digest of an equal key; `key.path` in key form.
    void insert(HashKey key, const Digest& digest);
    size_t len() const { return map_.size(); }
    void retain(const std::function<bool(const HashKey&)>& keep);

  private:
    std::unordered_map<HashKey, Digest, HashKeyHash> map_;
};

/// Files of at least max(`min`, 1) bytes below `root`, not links, whose lower-cased extension is
/// in `exts` (all files when empty), grouped by size; only sizes two or more files share,
/// largest first. `native_root` replaces the root's text in the paths that open files (the local
/// folder a Windows root is mapped to); empty for a tree of this machine's paths.
std::vector<std::vector<Candidate>> candidates(const Tree& t, uint32_t root, uint64_t min,
                                               const std::vector<std::string>& exts,
                                               std::string_view native_root = {});

/// The groups of identical files among the candidates, most wasted bytes first (stable). Adds
/// the digests it computed to `cache`. Never fails: unreadable or changed files drop out; a file
/// that could not be opened for want of descriptors or memory is tried again alone, and when
/// that fails too `progress.short_of` says what ran out.
std::vector<Group> find(std::vector<std::vector<Candidate>> groups, HashCache& cache,
                        Progress& progress);
/// The same for a search taken to have begun at `started` (Unix seconds), which decides what
/// may be cached (`settled`); `find` passes the present second.
std::vector<Group> find(std::vector<std::vector<Candidate>> groups, HashCache& cache,
                        Progress& progress, int64_t started);

/// What a partial digest yields: the digest, the file's identity and its state when read.
struct PartialHash {
    Digest digest{};
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t size = 0;  // at the time of the read
    int64_t mtime = 0;  // at the time of the read, Unix seconds
};

/// Digest of `size` (8 bytes little-endian), the first 64 KiB, and the last 64 KiB when `size`
/// exceeds 128 KiB (else the next 64 KiB). Opens `native` only when it is a regular file.
Result<PartialHash> partial_hash(const std::string& native, uint64_t size, Progress& progress);
/// Digest of the whole content; a Cancelled error on a cancel.
Result<Digest> full_hash(const std::string& native, Progress& progress);

/// Whether the file as opened (`stamp`) is the file the scan saw: the same size and, in whole
/// seconds, the same last write. Only then may what was read from it be stored under its key.
bool same_as_scanned(const platform::FileStamp& stamp, const Candidate& c);

/// The clock in whole Unix seconds, rounded down (also before 1970).
int64_t now_seconds();

/// Whether what was read from a file last written at `mtime` (Unix seconds) may be stored under
/// its whole-second key in a run that began at `started`: the rule of every cache of file
/// contents (digests, pictures, videos). Not for a time from the run's first second up to now:
/// a later write in that second, or in a later second that has already come, would keep the
/// key. A time in the past, or past the present (set by hand or by a clock that ran ahead), is
/// stable.
bool settled(int64_t mtime, int64_t started);

/// The partial digest of one candidate through a cache shared by many workers: the lock is held
/// for the lookup and the insert, never while reading. Counts hits; leaves `done` alone. When the
/// file could not be opened or read for want of a resource, nothing, with what ran out in
/// `short_by` when given.
std::optional<Digest> cached_partial_hash(const Candidate& c, std::mutex& lock, HashCache& cache,
                                          Progress& progress, ShortOf* short_by = nullptr);

/// Splits groups into those with two or more ordinary copies (zone 0) and those set apart
/// because their extra copies are ones programs need.
std::pair<std::vector<Group>, std::vector<Group>> split_program_copies(
    std::vector<Group> groups, const std::function<uint8_t(uint32_t)>& zone);

}  // namespace qmk::dupes
