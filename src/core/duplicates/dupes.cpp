#include "core/duplicates/dupes.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "core/common/blake3.hpp"
#include "core/common/wtf8.hpp"
#include "core/tree/pathstyle.hpp"
#include "core/tree/text.hpp"
#include "core/walk/scan.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/fileread.hpp"
#include "platform/thread.hpp"

namespace qmk::dupes {

namespace {

// Reads until `buf` is full or the file ends; a short read from a regular file only means the
// end, but network file systems may stop early.
Result<size_t> read_full(platform::ReadHandle& h, std::span<std::byte> buf) {
    size_t got = 0;
    while (got < buf.size()) {
        auto n = h.read(buf.subspan(got));
        if (!n) return std::move(n).error();
        if (*n == 0) break;
        got += *n;
    }
    return got;
}

// A read buffer of FULL_READ bytes: the thread's own when it is free, else a fresh one. A
// thread waiting inside a parallel hash may be handed another file's job by the pool; that job
// must not read into the buffer the waiting hash still works on.
class Buffer {
  public:
    Buffer() {
        Slot& slot = platform::thread_owned<Slot>();
        if (!slot.busy) {
            if (slot.bytes.size() < FULL_READ) slot.bytes.resize(FULL_READ);
            slot.busy = true;
            data_ = slot.bytes.data();
            shared_ = true;
        } else {
            own_.resize(FULL_READ);
            data_ = own_.data();
        }
    }
    ~Buffer() {
        if (shared_) platform::thread_owned<Slot>().busy = false;
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    std::span<std::byte> first(size_t n) { return {data_, n}; }

  private:
    struct Slot {
        std::vector<std::byte> bytes;
        bool busy = false;
    };
    std::vector<std::byte> own_;
    std::byte* data_ = nullptr;
    bool shared_ = false;
};

Result<Digest> full_hash_stamped(const std::string& native, Progress& progress,
                                 platform::FileStamp& stamp) {
    auto h = platform::ReadHandle::open(native);
    if (!h) return std::move(h).error();
    stamp = h->stamp();
    h->advise_sequential();
    Buffer buffer;
    std::span<std::byte> buf = buffer.first(FULL_READ);
    blake3::Hasher hasher;
    // Large files may be the last work left: let the hash use idle threads of the pool.
    hasher.set_parallel(true);
    for (;;) {
        if (progress.cancel.load(std::memory_order_relaxed)) return Error::cancelled("cancelled");
        auto n = read_full(*h, buf);
        if (!n) return std::move(n).error();
        if (*n == 0) break;
        hasher.update(buf.data(), *n);
        progress.read_bytes.fetch_add(*n, std::memory_order_relaxed);
        progress.done.fetch_add(*n, std::memory_order_relaxed);
    }
    return hasher.finalize();
}

// What became of a file in one pass: worked on, out of the search, or to be tried again once
// no other file of the search is open (it could not be opened or read for want of a resource).
enum class Outcome : uint8_t { Done, Dropped, Again };

// `Again` with what ran out when `e` is a shortage of the process, else `Dropped`.
Outcome outcome_of(const Error& e, ShortOf& short_by) {
    short_by = short_of(e);
    return short_by == ShortOf::Nothing ? Outcome::Dropped : Outcome::Again;
}

struct Item {
    const Candidate* c = nullptr;
    Digest partial{};
    Digest full{};
    uint64_t dev = 0, ino = 0;
    HashKey key;                         // kind 0; set when `use_cache`
    bool use_cache = false;              // the key names this file alone
    bool cacheable = false;              // its digests may be stored
    Outcome outcome = Outcome::Dropped;  // of the pass last run on it
};

// Runs `job(i)` for i in [0, n) on the global pool, one task per index; on this thread when the
// pool cannot take the work.
template <typename Job>
void for_each_parallel(size_t n, Job&& job) {
    std::vector<char> ran(n, 0);
    try {
        // One task per index: the work sits mostly in the first groups (the largest files), so
        // halving the range by count would leave one worker with nearly all of it.
        tbb::parallel_for(
            tbb::blocked_range<size_t>(0, n, 1),
            [&](const tbb::blocked_range<size_t>& r) {
                for (size_t i = r.begin(); i != r.end(); ++i) {
                    job(i);
                    ran[i] = 1;
                }
            },
            tbb::simple_partitioner());
    } catch (...) {
        for (size_t i = 0; i < n; ++i)
            if (!ran[i]) job(i);
    }
}

// Items regrouped by digest: equal digests form one group, members in item order, groups in the
// order their first member appears; groups of one are dropped.
std::vector<std::vector<Item>> regroup(std::vector<Item>& items, bool full) {
    std::map<Digest, size_t> slot;
    std::vector<std::vector<Item>> out;
    for (Item& it : items) {
        const Digest& d = full ? it.full : it.partial;
        auto [pos, fresh] = slot.try_emplace(d, out.size());
        if (fresh) out.emplace_back();
        out[pos->second].push_back(std::move(it));
    }
    std::erase_if(out, [](const std::vector<Item>& g) { return g.size() < 2; });
    return out;
}

// The cache keys of one size group. Keys include the size, so only candidates of one size
// group can share one. Two that do (paths differing only in case under the Windows rules)
// could hand one file's digest to the other: those candidates do without the cache. Names
// shown with U+FFFD never use it. `own[i]` tells whether candidate i may use key i.
std::vector<HashKey> cache_keys(const std::vector<Candidate>& cands, std::vector<char>& own) {
    std::vector<HashKey> keys(cands.size());
    std::unordered_map<std::string_view, int> uses;
    for (size_t i = 0; i < cands.size(); ++i) {
        if (!cands[i].exact) continue;
        keys[i] = HashKey{HashCache::key_path(cands[i].path), cands[i].size, cands[i].mtime, 0};
    }
    for (size_t i = 0; i < cands.size(); ++i)
        if (cands[i].exact) ++uses[keys[i].path];
    // Equal paths with other times are other keys; only a shared path needs the full check.
    own.assign(cands.size(), 0);
    for (size_t i = 0; i < cands.size(); ++i) {
        if (!cands[i].exact) continue;
        own[i] = 1;
        if (uses[keys[i].path] > 1)
            for (size_t j = 0; j < cands.size(); ++j)
                if (j != i && cands[j].exact && keys[j] == keys[i]) own[i] = 0;
    }
    return keys;
}

// Phase 1 for one candidate (`it.c`): its partial digest if the file is still as scanned, from
// the cache when it holds one, else read.
Outcome partial_digest(Item& it, const HashCache& cache, Progress& progress, int64_t started,
                       ShortOf& short_by) {
    const Candidate& c = *it.c;
    const uint64_t part = std::min(c.size, PARTIAL_LIMIT);
    std::optional<Digest> hit;
    if (it.use_cache) hit = cache.get_key(it.key);
    platform::FileStamp stamp;
    if (hit) {
        // Only the identity is needed, and proof that the file is unchanged: the file's
        // facts give both without opening it.
        auto st = platform::stamp_of_file(c.native);
        if (!st) return outcome_of(st.error(), short_by);
        if (!same_as_scanned(*st, c)) return Outcome::Dropped;
        stamp = *st;
        progress.cache_hits.fetch_add(1, std::memory_order_relaxed);
        progress.done.fetch_add(part, std::memory_order_relaxed);
        it.partial = *hit;
    } else {
        auto ph = partial_hash(c.native, c.size, progress);
        if (!ph && outcome_of(ph.error(), short_by) == Outcome::Again) return Outcome::Again;
        progress.done.fetch_add(part, std::memory_order_relaxed);
        if (!ph) return Outcome::Dropped;
        stamp.dev = ph->dev;
        stamp.ino = ph->ino;
        stamp.size = ph->size;
        stamp.mtime = ph->mtime;
        // Changed since the scan: its figures would be stale and its digest would be
        // stored under a key that no longer describes it.
        if (!same_as_scanned(stamp, c)) return Outcome::Dropped;
        it.partial = ph->digest;
    }
    it.dev = stamp.dev;
    it.ino = stamp.ino;
    it.cacheable = it.use_cache && settled(stamp.mtime, started);
    return Outcome::Done;
}

// Phase 1 for one size group: an item per candidate, in candidate order, with its outcome.
std::vector<Item> partial_digests(const std::vector<Candidate>& cands, const HashCache& cache,
                                  Progress& progress, int64_t started) {
    std::vector<Item> out(cands.size());
    std::vector<char> own_key;
    std::vector<HashKey> keys = cache_keys(cands, own_key);
    for (size_t i = 0; i < cands.size(); ++i) {
        Item& it = out[i];
        it.c = &cands[i];
        it.use_cache = own_key[i] != 0;
        if (it.use_cache) it.key = std::move(keys[i]);
        if (progress.cancel.load(std::memory_order_relaxed)) continue;
        ShortOf short_by = ShortOf::Nothing;
        it.outcome = partial_digest(it, cache, progress, started, short_by);
    }
    return out;
}

// After a parallel pass: each item to be tried again, one at a time on this thread, with no
// other file of the search open; one that still runs short leaves the search, and so does every
// item after it (the search has failed), with what ran out noted in `progress`.
template <typename Pass>
void again_alone(std::vector<std::vector<Item>>& groups, Progress& progress, Pass&& pass) {
    for (std::vector<Item>& items : groups) {
        for (Item& it : items) {
            if (it.outcome != Outcome::Again) continue;
            if (progress.cancel.load(std::memory_order_relaxed) ||
                progress.short_of.load() != ShortOf::Nothing) {
                it.outcome = Outcome::Dropped;
                continue;
            }
            ShortOf short_by = ShortOf::Nothing;
            it.outcome = pass(it, short_by);
            if (it.outcome != Outcome::Again) continue;
            note_short(progress.short_of, short_by);
            it.outcome = Outcome::Dropped;
        }
    }
}

// Between the phases: hard links of one file kept once, the partial digests queued for the
// cache, and the survivors grouped by partial digest.
std::vector<std::vector<Item>> by_partial_digest(std::vector<std::vector<Item>>& hashed,
                                                 std::vector<std::pair<HashKey, Digest>>& queued) {
    std::vector<std::vector<Item>> groups;
    for (std::vector<Item>& items : hashed) {
        std::erase_if(items, [](const Item& it) { return it.outcome != Outcome::Done; });
        for (const Item& it : items)
            if (it.cacheable) queued.push_back({it.key, it.partial});
        std::set<std::pair<uint64_t, uint64_t>> seen;
        std::erase_if(items, [&seen](const Item& it) {
            return !seen.insert({it.dev, it.ino}).second;
        });
        for (auto& g : regroup(items, false)) groups.push_back(std::move(g));
    }
    return groups;
}

// Phase 2 for one item: the whole-content digest of a file over 128 KiB (the partial digest
// covered smaller files whole), if the file is still as scanned.
Outcome full_digest(Item& it, const HashCache& cache, Progress& progress, int64_t started,
                    ShortOf& short_by) {
    const Candidate& c = *it.c;
    if (c.size <= PARTIAL_LIMIT) {
        it.full = Digest{};
        return Outcome::Done;
    }
    std::optional<Digest> hit;
    if (it.use_cache) {
        it.key.kind = 1;
        hit = cache.get_key(it.key);
    }
    if (hit) {
        progress.cache_hits.fetch_add(1, std::memory_order_relaxed);
        progress.done.fetch_add(c.size, std::memory_order_relaxed);
        it.full = *hit;
        return Outcome::Done;
    }
    platform::FileStamp stamp;
    auto d = full_hash_stamped(c.native, progress, stamp);
    if (!d) return outcome_of(d.error(), short_by);
    if (!same_as_scanned(stamp, c)) return Outcome::Dropped;
    it.full = *d;
    it.cacheable = it.cacheable && settled(stamp.mtime, started);
    return Outcome::Done;
}

// Phase 2 for one group, members in order.
void full_digests(std::vector<Item>& items, const HashCache& cache, Progress& progress,
                  int64_t started) {
    for (Item& it : items) {
        ShortOf short_by = ShortOf::Nothing;
        it.outcome = full_digest(it, cache, progress, started, short_by);
    }
}

// After phase 2: the full digests queued for the cache and the members grouped by them.
std::vector<Group> by_full_digest(std::vector<std::vector<Item>>& digest_groups,
                                  std::vector<std::pair<HashKey, Digest>>& queued) {
    std::vector<Group> result;
    for (std::vector<Item>& group : digest_groups) {
        std::vector<Item> items;
        for (Item& it : group)
            if (it.outcome == Outcome::Done) items.push_back(std::move(it));
        for (const Item& it : items)
            if (it.c->size > PARTIAL_LIMIT && it.cacheable) queued.push_back({it.key, it.full});
        for (auto& g : regroup(items, true)) {
            Group out;
            for (const Item& it : g) out.ids.push_back(it.c->id);
            out.size = g.front().c->size;
            out.wasted = out.size * (out.ids.size() - 1);
            result.push_back(std::move(out));
        }
    }
    return result;
}

}  // namespace

std::vector<std::vector<Candidate>> candidates(const Tree& t, uint32_t root, uint64_t min,
                                               const std::vector<std::string>& exts,
                                               std::string_view native_root) {
    if (root >= t.len()) return {};
    const uint64_t effective_min = std::max<uint64_t>(min, 1);
    std::unordered_map<uint64_t, std::vector<uint32_t>> buckets;
    std::vector<uint64_t> sizes;
    t.walk(root, [&](uint32_t id) {
        const Node& n = t.node(id);
        if (n.size < effective_min || n.has(tree::flag::REPARSE)) return;
        if (!exts.empty()) {
            std::string lower = text::to_lower(t.name(id));
            size_t dot = lower.rfind('.');
            std::string_view ext = dot == std::string::npos
                                       ? std::string_view()
                                       : std::string_view(lower).substr(dot + 1);
            if (std::find(exts.begin(), exts.end(), ext) == exts.end()) return;
        }
        auto [it, fresh] = buckets.try_emplace(n.size);
        if (fresh) sizes.push_back(n.size);
        it->second.push_back(id);
    });

    std::sort(sizes.begin(), sizes.end(), std::greater<>());

    // Files of one folder share its path: each folder's display path, native path and
    // exactness are built once.
    struct FolderPaths {
        std::string display, native;
        bool exact = true;
    };
    std::unordered_map<uint32_t, FolderPaths> folders;
    const pathstyle::Style style = t.style();
    auto folder_of = [&](uint32_t dir) -> const FolderPaths& {
        auto [it, fresh] = folders.try_emplace(dir);
        if (fresh) {
            it->second.display = t.path(dir);
            it->second.native = pathstyle::native_path(t, dir, native_root);
            for (uint32_t a : t.chain(dir))
                if (!wtf8::is_valid_utf8(t.name_bytes(a))) it->second.exact = false;
        }
        return it->second;
    };
    const char native_sep = native_root.empty() ? pathstyle::separator(style) : '/';

    std::vector<std::vector<Candidate>> groups;
    for (uint64_t size : sizes) {
        const std::vector<uint32_t>& ids = buckets[size];
        if (ids.size() < 2) continue;
        std::vector<Candidate> g;
        g.reserve(ids.size());
        for (uint32_t id : ids) {
            Candidate c;
            c.size = size;
            c.id = id;
            c.mtime = t.node(id).mtime;
            const uint32_t parent = t.node(id).parent;
            if (parent == tree::NONE) {
                // The root itself is a file.
                c.path = t.path(id);
                c.native = pathstyle::native_path(t, id, native_root);
                c.exact = wtf8::is_valid_utf8(t.name_bytes(id));
            } else {
                const FolderPaths& f = folder_of(parent);
                const std::string_view name = t.name_bytes(id);
                c.path = f.display;
                pathstyle::append(style, c.path, t.name(id));
                c.native = f.native;
                if (!c.native.empty() && c.native.back() != native_sep)
                    c.native.push_back(native_sep);
                c.native += wtf8::to_native(name);
                c.exact = f.exact && wtf8::is_valid_utf8(name);
            }
            g.push_back(std::move(c));
        }
        groups.push_back(std::move(g));
    }
    return groups;
}

Result<PartialHash> partial_hash(const std::string& native, uint64_t size, Progress& progress) {
    auto h = platform::ReadHandle::open(native);
    if (!h) return std::move(h).error();
    PartialHash out;
    out.dev = h->stamp().dev;
    out.ino = h->stamp().ino;
    out.size = h->stamp().size;
    out.mtime = h->stamp().mtime;

    // The size and both reads go to the hasher as one piece: a piece that starts on a chunk
    // boundary hashes in whole vector-wide subtrees from the first byte.
    Buffer buffer;
    std::span<std::byte> buf = buffer.first(8 + 2 * PARTIAL_READ);
    for (int i = 0; i < 8; ++i) buf[i] = static_cast<std::byte>(size >> (8 * i));
    auto first = read_full(*h, buf.subspan(8, PARTIAL_READ));
    if (!first) return std::move(first).error();
    uint64_t read = *first;
    if (size > PARTIAL_READ) {
        if (size > PARTIAL_LIMIT) {
            Status moved = h->seek_before_end(PARTIAL_READ);
            if (!moved) return std::move(moved).error();
        }
        auto second = read_full(*h, buf.subspan(8 + *first, PARTIAL_READ));
        if (!second) return std::move(second).error();
        read += *second;
    }
    blake3::Hasher hasher;
    hasher.update(buf.data(), 8 + read);
    progress.read_bytes.fetch_add(read, std::memory_order_relaxed);
    out.digest = hasher.finalize();
    return out;
}

Result<Digest> full_hash(const std::string& native, Progress& progress) {
    platform::FileStamp stamp;
    return full_hash_stamped(native, progress, stamp);
}

std::vector<Group> find(std::vector<std::vector<Candidate>> groups, HashCache& cache,
                        Progress& progress) {
    return find(std::move(groups), cache, progress, now_seconds());
}

std::vector<Group> find(std::vector<std::vector<Candidate>> groups, HashCache& cache,
                        Progress& progress, int64_t started) {
    std::vector<std::pair<HashKey, Digest>> queued;  // digests to store once the search ends

    uint64_t total = 0;
    for (const auto& g : groups)
        for (const Candidate& c : g) total += std::min(c.size, PARTIAL_LIMIT);
    progress.phase.store(1);
    progress.total.store(total);
    std::vector<std::vector<Item>> hashed(groups.size());
    for_each_parallel(groups.size(), [&](size_t gi) {
        hashed[gi] = partial_digests(groups[gi], cache, progress, started);
    });
    again_alone(hashed, progress, [&](Item& it, ShortOf& short_by) {
        return partial_digest(it, cache, progress, started, short_by);
    });
    std::vector<std::vector<Item>> digest_groups = by_partial_digest(hashed, queued);

    progress.phase.store(2);
    uint64_t more = 0;
    for (const auto& g : digest_groups)
        for (const Item& it : g)
            if (it.c->size > PARTIAL_LIMIT) more += it.c->size;
    progress.total.fetch_add(more);
    for_each_parallel(digest_groups.size(), [&](size_t gi) {
        full_digests(digest_groups[gi], cache, progress, started);
    });
    again_alone(digest_groups, progress, [&](Item& it, ShortOf& short_by) {
        return full_digest(it, cache, progress, started, short_by);
    });
    std::vector<Group> result = by_full_digest(digest_groups, queued);

    for (auto& [key, d] : queued) cache.insert(std::move(key), d);
    std::stable_sort(result.begin(), result.end(),
                     [](const Group& a, const Group& b) { return a.wasted > b.wasted; });
    progress.phase.store(3);
    return result;
}

ShortOf short_of(const Error& e) {
    if (platform::out_of_descriptors(e)) return ShortOf::Descriptors;
    if (platform::out_of_resources(e)) return ShortOf::Memory;
    return ShortOf::Nothing;
}

void note_short(std::atomic<ShortOf>& into, ShortOf what) {
    ShortOf none = ShortOf::Nothing;
    if (what != ShortOf::Nothing) into.compare_exchange_strong(none, what);
}

bool same_as_scanned(const platform::FileStamp& stamp, const Candidate& c) {
    return stamp.size == c.size && scan::clamp_mtime(stamp.mtime) == c.mtime;
}

int64_t now_seconds() {
    const int64_t ns = platform::unix_time_ns();
    return ns >= 0 ? ns / 1'000'000'000 : (ns - 999'999'999) / 1'000'000'000;
}

bool settled(int64_t mtime, int64_t started) { return mtime < started || mtime > now_seconds(); }

std::optional<Digest> cached_partial_hash(const Candidate& c, std::mutex& lock, HashCache& cache,
                                          Progress& progress, ShortOf* short_by) {
    const bool use_cache = c.exact;
    if (use_cache) {
        std::lock_guard<std::mutex> g(lock);
        if (auto hit = cache.get(c.path, c.size, c.mtime, 0)) {
            progress.cache_hits.fetch_add(1, std::memory_order_relaxed);
            return hit;
        }
    }
    const int64_t started = now_seconds();  // this read is the run the rule speaks of
    auto ph = partial_hash(c.native, c.size, progress);
    if (!ph) {
        if (short_by != nullptr) *short_by = short_of(ph.error());
        return std::nullopt;
    }
    platform::FileStamp stamp;
    stamp.size = ph->size;
    stamp.mtime = ph->mtime;
    if (use_cache && same_as_scanned(stamp, c) && settled(ph->mtime, started)) {
        std::lock_guard<std::mutex> g(lock);
        cache.insert(HashKey{HashCache::key_path(c.path), c.size, c.mtime, 0}, ph->digest);
    }
    return ph->digest;
}

std::pair<std::vector<Group>, std::vector<Group>> split_program_copies(
    std::vector<Group> groups, const std::function<uint8_t(uint32_t)>& zone) {
    std::vector<Group> main_list, set_apart;
    for (Group& g : groups) {
        std::vector<uint32_t> ordinary, needed;
        for (uint32_t id : g.ids) (zone(id) == 0 ? ordinary : needed).push_back(id);
        g.needed = needed;
        if (ordinary.size() >= 2) {
            g.wasted = g.size * (ordinary.size() - 1);
            g.ids = std::move(ordinary);
            g.ids.insert(g.ids.end(), needed.begin(), needed.end());
            main_list.push_back(std::move(g));
        } else {
            g.wasted = g.size * (g.ids.size() - 1);
            set_apart.push_back(std::move(g));
        }
    }
    auto by_wasted = [](const Group& a, const Group& b) { return a.wasted > b.wasted; };
    std::stable_sort(main_list.begin(), main_list.end(), by_wasted);
    std::stable_sort(set_apart.begin(), set_apart.end(), by_wasted);
    return {std::move(main_list), std::move(set_apart)};
}

}  // namespace qmk::dupes
