/*
 * Finds pairs of folders in one tree whose contents largely coincide. candidates buckets files by
 * case-folded name hash and size. Each two files in a bucket vote their size to their parent
 * folders and, while folder names stay equal, to the ancestors above them. Pairs are then filtered
 * by shared bytes, by ratio against folder_bytes totals and by ancestry, and keep_topmost removes
 * pairs lying under another listed pair. file_pairs builds, from two relative_files maps, the file
 * list that confirm takes for a pair. confirm hashes both sides through the shared digest cache in
 * parallel and recomputes each ratio from the bytes that match.
 */
#include "core/duplicates/simfolders.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/common/wtf8.hpp"
#include "core/tree/pathstyle.hpp"
#include "core/tree/text.hpp"

namespace qmk::simfolders {

namespace {

// An id beyond the zone list counts as zone 0, so an empty list leaves every node in play.
uint8_t zone_of(const std::vector<uint8_t>& zones, uint32_t id) {
    return id < zones.size() ? zones[id] : 0;
}

// Orders the two ids so that (x, y) and (y, x) give one key; for example (7, 3) gives 3 << 32 | 7.
uint64_t pair_key(uint32_t x, uint32_t y) {
    const uint32_t lo = std::min(x, y), hi = std::max(x, y);
    return uint64_t{lo} << 32 | hi;
}

// FNV-1a over the name with A-Z folded to a-z.
uint64_t name_hash(std::string_view name) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (char ch : name) {
        const char c = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
        h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
    }
    return h;
}

// Uses the same ASCII folding as name_hash. Bytes outside A–Z must match exactly, so names that
// differ only in non-ASCII case count as different.
bool same_name(const Tree& t, uint32_t x, uint32_t y) {
    const std::string_view a = t.name_bytes(x), b = t.name_bytes(y);
    if (a.size() != b.size()) return false;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// Starts at id's parent, so a node is never its own ancestor. The walk runs to the top of the
// tree, not just to the scanned root.
bool is_ancestor(const Tree& t, uint32_t ancestor, uint32_t id) {
    for (uint32_t p = t.node(id).parent; p != tree::NONE; p = t.node(p).parent)
        if (p == ancestor) return true;
    return false;
}

// Lists the nearest parent first and ends at the tree's top, so the list can hold nodes above the
// scanned root.
std::vector<uint32_t> ancestors(const Tree& t, uint32_t id) {
    std::vector<uint32_t> out;
    for (uint32_t p = t.node(id).parent; p != tree::NONE; p = t.node(p).parent) out.push_back(p);
    return out;
}

// The smaller id always becomes `a`, so a pair reads the same whichever way it was found. union_
// is at least 1, so ratio never divides by zero. For example, folders of 60 and 40 bytes sharing
// 30 give a union of 70 and a ratio of about 0.43.
Pair make_pair_of(uint32_t x, uint32_t y, uint64_t shared, const std::vector<uint64_t>& bytes,
                  bool confirmed) {
    Pair p;
    p.a = std::min(x, y);
    p.b = std::max(x, y);
    p.bytes_a = bytes[p.a];
    p.bytes_b = bytes[p.b];
    p.shared = shared;
    const uint64_t sum = p.bytes_a + p.bytes_b;
    p.union_ = std::max<uint64_t>(sum > shared ? sum - shared : 0, 1);
    p.ratio = static_cast<double>(shared) / static_cast<double>(p.union_);
    p.confirmed = confirmed;
    return p;
}

// The sort is stable, so pairs with equal shared bytes keep the id order that candidates gave
// them.
void by_shared(std::vector<Pair>& pairs) {
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const Pair& x, const Pair& y) { return x.shared > y.shared; });
}

}  // namespace

std::vector<uint64_t> folder_bytes(const Tree& t, uint32_t root,
                                   const std::vector<uint8_t>& zones) {
    std::vector<uint64_t> bytes(t.len(), 0);
    // A root outside the tree gives all zeros.
    if (root >= t.len()) return bytes;
    std::vector<uint32_t> met;
    std::vector<uint32_t> stack{root};
    while (!stack.empty()) {
        const uint32_t id = stack.back();
        stack.pop_back();
        met.push_back(id);
        const Node& n = t.node(id);
        // Links and empty folders are recorded but not entered, so nothing below a link is
        // counted.
        if (!n.is_dir() || n.has(tree::flag::REPARSE) || n.first_child == tree::NONE) continue;
        for (uint32_t i = 0; i < n.child_count; ++i)
            if (!t.node(n.first_child + i).is_removed()) stack.push_back(n.first_child + i);
    }
    // Children are met after their parent: backwards, each node is complete before it is added.
    for (auto it = met.rbegin(); it != met.rend(); ++it) {
        const uint32_t id = *it;
        const Node& n = t.node(id);
        // Only zone-0 files add their own size; folders start at 0 and collect their children's
        // totals. The root does not pass its total up, so no node outside the subtree gets bytes.
        if (!n.is_dir() && zone_of(zones, id) == 0) bytes[id] = n.size;
        if (id != root) bytes[n.parent] += bytes[id];
    }
    return bytes;
}

std::vector<Pair> candidates(const Tree& t, uint32_t root, const std::vector<uint8_t>& zones,
                             const Options& options) {
    if (root >= t.len()) return {};
    const std::vector<uint64_t> bytes = folder_bytes(t, root, zones);

    // The standard library has no hash for pairs. This one mixes the size into the name hash with
    // a 64-bit multiplier.
    struct KeyHash {
        size_t operator()(const std::pair<uint64_t, uint64_t>& k) const noexcept {
            return static_cast<size_t>(k.first ^ (k.second * 0x9E3779B97F4A7C15ull));
        }
    };
    std::unordered_map<std::pair<uint64_t, uint64_t>, std::vector<uint32_t>, KeyHash> buckets;
    t.walk(root, [&](uint32_t id) {
        const Node& n = t.node(id);
        // Nodes below min_file and zoned nodes cast no vote.
        if (n.size < options.min_file || zone_of(zones, id) != 0) return;
        buckets[{name_hash(t.name_bytes(id)), n.size}].push_back(id);
    });

    std::unordered_map<uint64_t, uint64_t> votes;
    for (const auto& [key, files] : buckets) {
        // A bucket of one has no pair. A bucket over max_bucket is skipped whole rather than cut
        // down.
        if (files.size() < 2 || files.size() > options.max_bucket) continue;
        const uint64_t size = key.second;
        for (size_t i = 0; i < files.size(); ++i) {
            for (size_t j = i + 1; j < files.size(); ++j) {
                uint32_t x = files[i], y = files[j];
                // Climbs both files' ancestors in step. Take root/a/x/f and root/b/x/f: (a/x, b/x)
                // gets the size, the names match, so (a, b) gets it too. Then the names differ and
                // the climb stops. The climb also stops at a common folder or at root. Two files
                // in the same folder give no vote at all.
                for (;;) {
                    x = t.node(x).parent;
                    y = t.node(y).parent;
                    if (x == tree::NONE || y == tree::NONE || x == y) break;
                    votes[pair_key(x, y)] += size;
                    if (x == root || y == root || !same_name(t, x, y)) break;
                }
            }
        }
    }

    std::vector<Pair> out;
    for (const auto& [key, shared] : votes) {
        if (shared < options.min_shared) continue;
        // Unpacks pair_key, where the smaller id sits in the high half.
        const auto x = static_cast<uint32_t>(key >> 32), y = static_cast<uint32_t>(key);
        Pair p = make_pair_of(x, y, shared, bytes, false);
        if (p.ratio < options.min_share) continue;
        // Files at different depths can climb to a folder and to one of its own subfolders; such a
        // pair is dropped here.
        if (is_ancestor(t, p.a, p.b) || is_ancestor(t, p.b, p.a)) continue;
        out.push_back(p);
    }
    // The map's order is arbitrary: ids make ties come out the same on every run.
    std::sort(out.begin(), out.end(),
              [](const Pair& x, const Pair& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; });
    // Runs on the whole filtered list, before the max_pairs cap and before reordering by shared
    // bytes.
    keep_topmost(t, out);
    by_shared(out);
    if (out.size() > options.max_pairs) out.resize(static_cast<size_t>(options.max_pairs));
    return out;
}

// Compares every ancestor of `a` with every ancestor of `b`, so each pair costs the product of the
// two depths. A common ancestor paired with itself (x == y) does not count.
void keep_topmost(const Tree& t, std::vector<Pair>& pairs) {
    std::unordered_set<uint64_t> listed;
    for (const Pair& p : pairs) listed.insert(pair_key(p.a, p.b));
    std::erase_if(pairs, [&](const Pair& p) {
        const std::vector<uint32_t> above_a = ancestors(t, p.a), above_b = ancestors(t, p.b);
        for (uint32_t x : above_a)
            for (uint32_t y : above_b)
                if (x != y && listed.count(pair_key(x, y))) return true;
        return false;
    });
}

std::map<std::string, std::pair<uint32_t, uint64_t>> relative_files(
    const Tree& t, uint32_t folder, const std::vector<uint8_t>& zones) {
    std::map<std::string, std::pair<uint32_t, uint64_t>> out;
    // A folder id outside the tree gives an empty map. A file id gives one too, as it has no
    // children.
    if (folder >= t.len()) return out;
    const char sep = pathstyle::separator(t.style());
    std::vector<std::pair<uint32_t, std::string>> stack{{folder, std::string()}};
    while (!stack.empty()) {
        auto [id, rel] = std::move(stack.back());
        stack.pop_back();
        const Node& n = t.node(id);
        if (n.first_child == tree::NONE) continue;
        for (uint32_t i = 0; i < n.child_count; ++i) {
            const uint32_t c = n.first_child + i;
            const Node& child = t.node(c);
            // A removed, zoned or link child is skipped whole, folders included, so nothing below
            // it is listed.
            if (child.is_removed() || zone_of(zones, c) != 0 || child.has(tree::flag::REPARSE))
                continue;
            std::string path = rel;
            if (!path.empty()) path.push_back(sep);
            path += text::to_lower(t.name(c));
            if (child.is_dir())
                stack.emplace_back(c, std::move(path));
            else
                out.insert_or_assign(std::move(path), std::pair{c, child.size});
        }
    }
    return out;
}

// Walks a's map in path order and looks each path up in b's map. A path present in both but with
// different sizes gives no pair.
std::vector<FilePair> file_pairs(const Tree& t, uint32_t a, uint32_t b,
                                 const std::vector<uint8_t>& zones, std::string_view native_root) {
    const auto in_a = relative_files(t, a, zones);
    const auto in_b = relative_files(t, b, zones);
    // The check covers every name on the chain from the top of the tree, not just the file's own
    // name.
    auto exact = [&](uint32_t id) {
        for (uint32_t x : t.chain(id))
            if (!wtf8::is_valid_utf8(t.name_bytes(x))) return false;
        return true;
    };
    std::vector<FilePair> out;
    for (const auto& [rel, file] : in_a) {
        auto it = in_b.find(rel);
        if (it == in_b.end() || it->second.second != file.second) continue;
        FilePair fp;
        fp.id_a = file.first;
        fp.id_b = it->second.first;
        fp.size = file.second;
        fp.path_a = t.path(fp.id_a);
        fp.path_b = t.path(fp.id_b);
        fp.mtime_a = t.node(fp.id_a).mtime;
        fp.mtime_b = t.node(fp.id_b).mtime;
        fp.native_a = pathstyle::native_path(t, fp.id_a, native_root);
        fp.native_b = pathstyle::native_path(t, fp.id_b, native_root);
        fp.exact_a = exact(fp.id_a);
        fp.exact_b = exact(fp.id_b);
        out.push_back(std::move(fp));
    }
    return out;
}

// Per-pair results are kept in vectors indexed like `work`, so each job writes only its own slots.
std::vector<Pair> confirm(std::vector<std::pair<Pair, std::vector<FilePair>>> work,
                          double min_share, std::mutex& lock, dupes::HashCache& cache,
                          dupes::Progress& progress) {
    // total counts every byte of every file pair, so done reaches total only if each pair runs
    // whole.
    uint64_t total = 0;
    for (const auto& [pair, files] : work)
        for (const FilePair& f : files) total += f.size;
    progress.phase.store(2);
    progress.total.store(total);

    std::vector<uint64_t> confirmed(work.size(), 0);
    std::vector<char> ran(work.size(), 0);
    // What ran out for a pair whose check could not read a file for want of a resource.
    std::vector<dupes::ShortOf> again(work.size(), dupes::ShortOf::Nothing);
    auto check = [&](size_t i) {
        // The reset lets a rerun from retry_alone start from zero instead of adding to a partial
        // count.
        confirmed[i] = 0;
        uint64_t done = 0;  // counted once the pair is checked whole
        for (const FilePair& f : work[i].second) {
            // After a cancel, the remaining files are skipped, but the pair is still marked as
            // run.
            if (progress.cancel.load()) continue;
            dupes::ShortOf short_by = dupes::ShortOf::Nothing;
            auto side = [&](const std::string& path, const std::string& native, uint32_t id,
                            uint32_t mtime, bool exact) {
                dupes::Candidate c;
                c.path = path;
                c.size = f.size;
                c.id = id;
                c.mtime = mtime;
                c.native = native;
                c.exact = exact;
                return dupes::cached_partial_hash(c, lock, cache, progress, &short_by);
            };
            const auto da = side(f.path_a, f.native_a, f.id_a, f.mtime_a, f.exact_a);
            std::optional<dupes::Digest> db;
            // b is hashed only when a gave a digest, since a file with one side unread cannot
            // confirm.
            if (da) db = side(f.path_b, f.native_b, f.id_b, f.mtime_b, f.exact_b);
            // short_by is shared by both calls, so either side running short stops the pair.
            if (short_by != dupes::ShortOf::Nothing) {
                again[i] = short_by;  // the whole pair is checked again
                // The pair's partial `done` is dropped here, so its bytes are not counted twice
                // when it reruns.
                break;
            }
            done += f.size;
            if (da && db && *da == *db) confirmed[i] += f.size;
        }
        if (again[i] == dupes::ShortOf::Nothing) progress.done.fetch_add(done);
        // Marks the slot, so the fallback loop after a pool failure skips it.
        ran[i] = 1;
    };
    try {
        // A grain of 1 with simple_partitioner makes each pair its own task.
        tbb::parallel_for(
            tbb::blocked_range<size_t>(0, work.size(), 1),
            [&](const tbb::blocked_range<size_t>& r) {
                for (size_t i = r.begin(); i != r.end(); ++i) check(i);
            },
            tbb::simple_partitioner());
    } catch (...) {
        // The pool could not take the work: what it did not run runs here.
        for (size_t i = 0; i < work.size(); ++i)
            if (!ran[i]) check(i);
    }
    // Pairs that could not read a file while the other jobs held theirs, alone. Once one fails
    // even so the check has failed.
    dupes::retry_alone(
        work.size(), progress.short_of, progress.cancel,
        [&](size_t i) -> dupes::ShortOf& { return again[i]; }, check);

    std::vector<Pair> out;
    for (size_t i = 0; i < work.size(); ++i) {
        const Pair& cand = work[i].first;
        Pair p = cand;
        // The candidate's folder totals are kept and only `shared` is replaced. For example,
        // totals of 100 and 80 MB with 60 MB confirmed give a union of 120 and a ratio of 0.5.
        p.shared = confirmed[i];
        const uint64_t sum = cand.bytes_a + cand.bytes_b;
        p.union_ = std::max<uint64_t>(sum > p.shared ? sum - p.shared : 0, 1);
        p.ratio = static_cast<double>(p.shared) / static_cast<double>(p.union_);
        p.confirmed = true;
        // A pair whose check stopped early, by cancel or by a failed retry, is judged by the bytes
        // it confirmed before stopping.
        if (p.ratio >= min_share) out.push_back(p);
    }
    progress.phase.store(3);
    by_shared(out);
    return out;
}

}  // namespace qmk::simfolders
