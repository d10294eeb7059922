/*
 * Finds the differences between a tree read from the record table and a walked tree of the same
 * folder. keys_of gives each tree a lower-cased path per live node and a path-to-id map.
 * diff_trees goes through the walk's map for paths the table lacks or that differ in folder bit or
 * file size, then through the table's map for paths the walk lacks, and sorts the rows by size
 * gap. verdict judges a row once its stat_size is known.
 */
#include "cli/mftdiag/mftdiag.hpp"

#include <algorithm>

#include "core/tree/text.hpp"

namespace qmk::mftdiag {

namespace {

/// The lower-cased path of every live node (empty for removed ones) and the map of them.
struct Keys {
    std::vector<std::string> of;
    std::unordered_map<std::string, uint32_t> map;
};

Keys keys_of(const Tree& t) {
    Keys k;
    k.of.resize(t.len());
    k.map.reserve(t.len());
    for (uint32_t i = 0; i < t.len(); ++i) {
        if (t.node(i).is_removed()) continue;
        k.of[i] = text::to_lower(t.path(i));
        // A later id with the same key overwrites an earlier one, so the map keeps the highest id.
        k.map[k.of[i]] = i;
    }
    return k;
}

std::optional<uint64_t> file_size(const Tree& t, uint32_t id) {
    if (t.node(id).is_dir()) return std::nullopt;
    return t.node(id).size;
}

std::optional<uint64_t> record_of(const Tree& t, uint32_t id) {
    // frns is indexed by node id; an id beyond its end has no record number.
    if (id < t.frns.size()) return t.frns[id];
    return std::nullopt;
}

uint64_t sort_key(const DiffRow& r) {
    const uint64_t m = r.mft_size.value_or(0), w = r.walk_size.value_or(0);
    // Absolute gap, with an absent size counted as 0: table 100 and walk absent gives 100, table
    // 40 and walk 100 gives 60.
    return m > w ? m - w : w - m;
}

json::Value opt(const std::optional<uint64_t>& v) { return v ? json::Value(*v) : json::Value(); }

}  // namespace

json::Value DiffRow::serialize() const {
    json::Value o = json::Value::object();
    o.set("kind", kind);
    o.set("path", path);
    o.set("walk_size", opt(walk_size));
    o.set("mft_size", opt(mft_size));
    o.set("stat_size", opt(stat_size));
    o.set("stat_links", stat_links ? json::Value(*stat_links) : json::Value());
    o.set("record", opt(record));
    o.set("dir", dir);
    return o;
}

std::unordered_map<std::string, uint32_t> path_index(const Tree& tree) { return keys_of(tree).map; }

std::vector<DiffRow> diff_trees(const Tree& mft, const Tree& walk) {
    const Keys m = keys_of(mft);
    const Keys w = keys_of(walk);
    std::vector<DiffRow> rows;

    for (const auto& [key, wid] : w.map) {
        const Node& wn = walk.node(wid);
        DiffRow r;
        r.path = walk.path(wid);
        r.walk_size = file_size(walk, wid);
        r.dir = wn.is_dir();
        auto it = m.map.find(key);
        if (it == m.map.end()) {
            r.kind = "only_walk";
            rows.push_back(std::move(r));
            continue;
        }
        const uint32_t mid = it->second;
        const Node& mn = mft.node(mid);
        // A folder/file mismatch wins over size, folders are never compared by size, and a
        // matching pair gives no row.
        if (mn.is_dir() != wn.is_dir()) {
            r.kind = "kind";
        } else if (!wn.is_dir() && mn.size != wn.size) {
            r.kind = "size";
        } else {
            continue;
        }
        // Set only here, so only_walk rows keep mft_size and record empty.
        r.mft_size = file_size(mft, mid);
        r.record = record_of(mft, mid);
        rows.push_back(std::move(r));
    }

    for (const auto& [key, mid] : m.map) {
        if (w.map.count(key)) continue;
        DiffRow r;
        r.kind = "only_mft";
        // The nearest folder above that the walk has tells whether it could list it.
        uint32_t steps = 0;
        // The steps bound stops the climb after len()+1 parents even if parent links loop; NONE or
        // an out-of-range id ends it.
        for (uint32_t a = mft.node(mid).parent;
             a != tree::NONE && a < mft.len() && steps <= mft.len();
             a = mft.node(a).parent, ++steps) {
            // A removed ancestor has an empty key in m.of, so its path is lower-cased again for
            // the lookup.
            auto found = w.map.find(m.of[a].empty() ? text::to_lower(mft.path(a)) : m.of[a]);
            if (found == w.map.end()) continue;
            if (walk.node(found->second).has(tree::flag::UNREADABLE))
                r.kind = "only_mft_walk_denied";
            // Only the nearest ancestor the walk has decides; if it was readable, or none is
            // found, the kind stays only_mft.
            break;
        }
        r.path = mft.path(mid);
        r.mft_size = file_size(mft, mid);
        r.record = record_of(mft, mid);
        r.dir = mft.node(mid).is_dir();
        rows.push_back(std::move(r));
    }

    // Largest gap first; ties keep insertion order, so walk-side rows come before table-only ones.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const DiffRow& a, const DiffRow& b) { return sort_key(a) > sort_key(b); });
    return rows;
}

std::string_view verdict(const DiffRow& row) {
    if (row.dir) return "folder";
    if (!row.stat_size) return "gone_or_unreadable";
    const uint64_t s = *row.stat_size;
    const bool w = row.walk_size && *row.walk_size == s;
    const bool m = row.mft_size && *row.mft_size == s;
    // Stat 10, walk 10, table 12 gives mft_wrong; both or neither matching gives neither.
    if (w && !m) return "mft_wrong";
    if (m && !w) return "walk_stale";
    return "neither";
}

}  // namespace qmk::mftdiag
