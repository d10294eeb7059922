// Builds small trees for tests from a nested description:
//
//   Tree t = build_tree("C:\\Data", {dir("Reports", {file("x.txt", 10)}), file("a.mp4", 5)});
//
// Children get consecutive ids breadth-first (so every child id is above its
// parent's), folder totals are summed, each file's category comes from its
// extension (file-type id 0), and the tree is finished. `check_totals` tests
// the totals invariant of a (possibly edited) tree.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "core/filetypes.hpp"
#include "core/tree.hpp"

namespace qmk::testing {

struct Entry {
    std::string name;
    bool is_dir = false;
    uint64_t size = 0;
    uint32_t mtime = 0;
    std::vector<Entry> children;
    uint64_t alloc = UINT64_MAX;  // UINT64_MAX: same as size
    uint16_t flags = 0;
};

inline Entry file(std::string name, uint64_t size, uint32_t mtime = 0) {
    return Entry{std::move(name), false, size, mtime, {}, UINT64_MAX, 0};
}

inline Entry dir(std::string name, std::vector<Entry> children, uint32_t mtime = 0) {
    return Entry{std::move(name), true, 0, mtime, std::move(children), UINT64_MAX, 0};
}

/// The tree of `children` under `root`; `finish` is called unless told not to.
inline tree::Tree build_tree(const std::string& root, const std::vector<Entry>& children,
                             bool finish = true, uint32_t root_mtime = 0) {
    auto made = tree::Tree::with_root(root, tree::flag::DIR, root_mtime);
    tree::Tree t = std::move(made.value());
    // Breadth-first: the children of each folder get one consecutive range.
    std::deque<std::pair<uint32_t, const std::vector<Entry>*>> queue{{0, &children}};
    while (!queue.empty()) {
        auto [parent, kids] = queue.front();
        queue.pop_front();
        if (kids->empty()) continue;
        t.nodes[parent].first_child = t.len();
        t.nodes[parent].child_count = static_cast<uint32_t>(kids->size());
        for (const Entry& e : *kids) {
            tree::Node n;
            n.parent = parent;
            n.mtime = e.mtime;
            n.flags = static_cast<uint16_t>(e.flags | (e.is_dir ? tree::flag::DIR : 0));
            if (!e.is_dir) {
                n.size = e.size;
                n.alloc = e.alloc == UINT64_MAX ? e.size : e.alloc;
                n.typ = tree::make_typ(tree::name_category(e.name), 0);
            }
            const uint32_t id = t.push_node(n, e.name);
            if (e.is_dir) queue.emplace_back(id, &e.children);
        }
    }
    // Totals, children before parents.
    for (uint32_t i = t.len(); i-- > 1;) {
        const tree::Node& n = t.nodes[i];
        tree::Node& p = t.nodes[n.parent];
        p.size += n.size;
        p.alloc += n.alloc;
        p.files += n.is_dir() ? n.files : 1;
        p.dirs += n.is_dir() ? n.dirs + 1 : 0;
        p.mtime = std::max(p.mtime, n.mtime);
    }
    if (finish) t.finish();
    return t;
}

struct Totals {
    uint64_t size = 0, alloc = 0;
    uint32_t files = 0, dirs = 0;
};

/// Empty when every live folder's totals equal the sums over its live
/// subtree; else a description of the first mismatch.
inline std::string check_totals(const tree::Tree& t) {
    std::vector<Totals> sum(t.nodes.size());
    const std::vector<uint32_t> top_down = t.breadth_first();
    for (auto it = top_down.rbegin(); it != top_down.rend(); ++it) {
        const uint32_t i = *it;
        const tree::Node& n = t.nodes[i];
        if (n.is_removed()) continue;
        if (n.is_dir()) {
            if (sum[i].size != n.size || sum[i].alloc != n.alloc || sum[i].files != n.files ||
                sum[i].dirs != n.dirs) {
                return "totals of node " + std::to_string(i) + " differ from its subtree";
            }
        }
        if (n.parent == tree::NONE) continue;
        Totals& p = sum[n.parent];
        p.size += n.size;
        p.alloc += n.alloc;
        p.files += n.is_dir() ? n.files : 1;
        p.dirs += n.is_dir() ? n.dirs + 1 : 0;
    }
    return {};
}

}  // namespace qmk::testing
