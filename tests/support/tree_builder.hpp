// Builds small trees for tests from a nested description:
//
//   Tree t = build_tree("C:\\Data", {dir("Reports", {file("x.txt", 10)}), file("a.mp4", 5)});
//
// Children get consecutive ids breadth-first (so every child id is above its
// parent's), folder totals are summed (`treebuild::sum_totals`), each file's category comes from
// its extension unless given (file-type id 0), and the tree is finished. `check_totals` tests the
// totals invariant of a (possibly edited) tree.
//
// `mini::MiniTree` builds the same kind of tree from a flat list of relative
// paths and maps paths to ids and back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/tree/filetypes.hpp"
#include "core/tree/tree.hpp"
#include "core/tree/treebuild.hpp"

namespace qmk::testing {

struct Entry {
    std::string name;
    bool is_dir = false;
    uint64_t size = 0;
    uint32_t mtime = 0;
    std::vector<Entry> children;
    uint64_t alloc = UINT64_MAX;  // UINT64_MAX: same as size
    uint16_t flags = 0;
    std::optional<uint8_t> category;  // files only; unset: from the name's extension
};

inline Entry file(std::string name, uint64_t size, uint32_t mtime = 0) {
    return Entry{std::move(name), false, size, mtime, {}, UINT64_MAX, 0, std::nullopt};
}

inline Entry dir(std::string name, std::vector<Entry> children, uint32_t mtime = 0) {
    return Entry{std::move(name), true, 0, mtime, std::move(children), UINT64_MAX, 0, std::nullopt};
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
                n.typ = tree::make_typ(e.category ? *e.category : tree::name_category(e.name), 0);
            }
            const uint32_t id = t.push_node(n, e.name);
            if (e.is_dir) queue.emplace_back(id, &e.children);
        }
    }
    treebuild::sum_totals(t);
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

namespace mini {

/// One file or folder of a flat description, by its path below the root.
struct Entry {
    std::string path;  ///< relative to the root, '/' between names
    bool dir = false;
    uint64_t size = 0;   ///< files only; folders get the sum
    uint32_t mtime = 0;  ///< folders get the newest below them as well
    uint16_t extra_flags = 0;
    uint8_t category = 0;  ///< files only, taken as given
};

inline Entry file(std::string path, uint64_t size = 1, uint32_t mtime = 0, uint8_t cat = 0) {
    return Entry{std::move(path), false, size, mtime, 0, cat};
}
inline Entry dir(std::string path, uint32_t mtime = 0, uint16_t extra_flags = 0) {
    return Entry{std::move(path), true, 0, mtime, extra_flags, 0};
}

/// A tree built by `build_tree` (not finished, so categories stay as given)
/// from relative paths ('/' between names whatever the root's style), with a
/// way back from paths to ids. Intermediate folders are created as needed;
/// children get ids in the order they were first listed.
class MiniTree {
  public:
    MiniTree(const std::string& root, const std::vector<Entry>& entries) {
        testing::Entry top = testing::dir(root, {});
        for (const Entry& e : entries) {
            testing::Entry* cur = &top;
            size_t start = 0;
            while (true) {
                const size_t slash = e.path.find('/', start);
                const std::string name = e.path.substr(start, slash - start);
                auto it = std::find_if(cur->children.begin(), cur->children.end(),
                                       [&](const testing::Entry& c) { return c.name == name; });
                if (it == cur->children.end()) {
                    cur->children.push_back(testing::dir(name, {}));
                    it = cur->children.end() - 1;
                }
                cur = &*it;
                if (slash == std::string::npos) break;
                start = slash + 1;
            }
            // A path listed again replaces what was said of it before.
            cur->is_dir = e.dir;
            cur->size = e.dir ? 0 : e.size;
            cur->mtime = e.mtime;
            cur->flags = e.extra_flags;
            cur->category = e.category;
        }
        tree_ = build_tree(root, top.children, false);
        ids_[""] = 0;
        rels_.assign(tree_.nodes.size(), std::string());
        for (uint32_t i = 1; i < tree_.nodes.size(); ++i) {
            const std::string& parent = rels_[tree_.nodes[i].parent];
            const std::string name(tree_.name_bytes(i));
            rels_[i] = parent.empty() ? name : parent + "/" + name;
            ids_[rels_[i]] = i;
        }
    }

    const tree::Tree& tree() const { return tree_; }
    tree::Tree& tree() { return tree_; }

    /// Id of a listed path ("" for the root); aborts when missing.
    uint32_t id(const std::string& rel) const {
        auto it = ids_.find(rel);
        if (it == ids_.end()) std::abort();
        return it->second;
    }

    /// Relative path of an id (inverse of `id`).
    std::string rel(uint32_t id) const { return id < rels_.size() ? rels_[id] : "?"; }

    /// Marks a node (and nothing else) removed.
    void remove_mark(const std::string& rel) { tree_.nodes[id(rel)].typ |= tree::REMOVED; }

  private:
    tree::Tree tree_;
    std::map<std::string, uint32_t> ids_;
    std::vector<std::string> rels_;
};

}  // namespace mini

}  // namespace qmk::testing
