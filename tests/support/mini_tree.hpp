// Small in-memory trees for tests from a flat list: name the files and folders by
// relative path ("a/b/c.txt", '/' between names whatever the root's style) and
// get a tree with consecutive child ranges, folder totals and newest times, and
// a way back from paths to ids. Categories are as given (no `finish`), so a
// test controls them exactly. For nested descriptions see tree_builder.hpp.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tree.hpp"

namespace qmk::testing::mini {

struct Entry {
    std::string path;  ///< relative to the root, '/' between names
    bool dir = false;
    uint64_t size = 0;   ///< files only; folders get the sum
    uint32_t mtime = 0;  ///< folders get the newest below them as well
    uint16_t extra_flags = 0;
    uint8_t category = 0;  ///< files only
};

inline Entry file(std::string path, uint64_t size = 1, uint32_t mtime = 0, uint8_t cat = 0) {
    return Entry{std::move(path), false, size, mtime, 0, cat};
}
inline Entry dir(std::string path, uint32_t mtime = 0, uint16_t extra_flags = 0) {
    return Entry{std::move(path), true, 0, mtime, extra_flags, 0};
}

class MiniTree {
  public:
    /// Builds the tree; intermediate folders are created as needed. Children
    /// get ids in the order they were first listed.
    MiniTree(std::string root, const std::vector<Entry>& entries) {
        root_.name = std::move(root);
        root_.entry.dir = true;
        for (const Entry& e : entries) {
            Item* cur = &root_;
            size_t start = 0;
            while (true) {
                size_t slash = e.path.find('/', start);
                std::string name = e.path.substr(start, slash - start);
                cur = &cur->child(name);
                if (slash == std::string::npos) break;
                if (!cur->listed) cur->entry.dir = true;
                start = slash + 1;
            }
            cur->entry = e;
            cur->listed = true;
        }
        build();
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
    std::string rel(uint32_t id) const {
        for (const auto& [k, v] : ids_) {
            if (v == id) return k;
        }
        return "?";
    }

    /// Marks a node (and nothing else) removed.
    void remove_mark(const std::string& rel) { tree_.nodes[id(rel)].typ |= tree::REMOVED; }

  private:
    struct Item {
        std::string name;
        Entry entry;
        bool listed = false;
        std::vector<std::unique_ptr<Item>> kids;
        std::map<std::string, size_t> index;
        Item& child(const std::string& n) {
            auto [it, added] = index.emplace(n, kids.size());
            if (added) {
                kids.push_back(std::make_unique<Item>());
                kids.back()->name = n;
            }
            return *kids[it->second];
        }
    };

    void build() {
        auto r = tree::Tree::with_root(root_.name, tree::flag::DIR, root_.entry.mtime);
        if (!r) std::abort();
        tree_ = std::move(*r);
        ids_[""] = 0;
        // Breadth-first, so every folder's children get consecutive ids.
        std::vector<std::pair<Item*, std::pair<uint32_t, std::string>>> queue{{&root_, {0, ""}}};
        for (size_t qi = 0; qi < queue.size(); ++qi) {
            auto [item, info] = queue[qi];
            auto [id, rel] = info;
            if (item->kids.empty()) continue;
            tree_.nodes[id].first_child = static_cast<uint32_t>(tree_.nodes.size());
            tree_.nodes[id].child_count = static_cast<uint32_t>(item->kids.size());
            for (auto& k : item->kids) {
                tree::Node n;
                n.parent = id;
                n.mtime = k->entry.mtime;
                n.flags = k->entry.dir
                              ? static_cast<uint16_t>(tree::flag::DIR | k->entry.extra_flags)
                              : k->entry.extra_flags;
                if (!k->entry.dir) {
                    n.size = k->entry.size;
                    n.alloc = k->entry.size;
                    n.typ = tree::make_typ(k->entry.category, 0);
                }
                uint32_t cid = tree_.push_node(n, k->name);
                std::string crel = rel.empty() ? k->name : rel + "/" + k->name;
                ids_[crel] = cid;
                queue.push_back({k.get(), {cid, crel}});
            }
        }
        // Totals bottom-up: children always have larger ids than their parent.
        for (size_t i = tree_.nodes.size(); i-- > 1;) {
            const tree::Node c = tree_.nodes[i];
            tree::Node& p = tree_.nodes[c.parent];
            p.size += c.size;
            p.alloc += c.alloc;
            if (c.mtime > p.mtime) p.mtime = c.mtime;
            if (c.is_dir()) {
                p.dirs += c.dirs + 1;
                p.files += c.files;
            } else {
                p.files += 1;
            }
        }
    }

    Item root_;
    tree::Tree tree_;
    std::map<std::string, uint32_t> ids_;
};

}  // namespace qmk::testing::mini
