#include "core/ntfs/usn.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/common/wtf8.hpp"
#include "core/ntfs/mft_record.hpp"
#include "core/tree/pathstyle.hpp"

namespace qmk::usn {

namespace {

/// A name a journal record may give a node: one path component. A damaged
/// journal must not slip a separator into a name (it would name another
/// place when the path is handed to the file system).
bool usable_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("\\/\0", 3)) == std::string::npos;
}

std::string child_path(const Tree& t, uint32_t folder, const std::string& name) {
    const char sep = pathstyle::separator(t.style());
    std::string p = t.path(folder);
    while (!p.empty() && p.back() == sep) p.pop_back();
    p.push_back(sep);
    p.append(name);
    return p;
}

/// True when `id` is `ancestor` or lies below it.
bool is_within(const Tree& t, uint32_t id, uint32_t ancestor) {
    // Bounded: a parent chain never holds more links than the tree has nodes.
    for (uint32_t steps = 0; id != tree::NONE && id < t.len() && steps <= t.len(); ++steps) {
        if (id == ancestor) return true;
        id = t.node(id).parent;
    }
    return false;
}

class Replay {
  public:
    Replay(Tree& t, const MetaLookup& meta) : t_(t), meta_(meta), map_(t.nodes.size()) {}

    ApplyStats run(const std::vector<Change>& changes) {
        stats_.records = changes.size();
        if (t_.frns.size() != t_.nodes.size() || t_.nodes.empty()) {
            stats_.ignored = stats_.records;
            return stats_;
        }
        for (uint32_t i = 0; i < t_.len(); ++i) {
            if (t_.frns[i] != 0 && !t_.node(i).is_removed()) map_.set(t_.frns[i] & RECORD_MASK, i);
        }
        for (const Change& c : changes) {
            if ((c.reason & reason::CONSIDERED) != 0) one(c);
        }
        flush();
        return stats_;
    }

  private:
    /// The live node of a record number. Nodes removed with a folder keep
    /// their entries until a record speaks of them; they count as unknown.
    std::optional<uint32_t> lookup(uint64_t record) const {
        const auto id = map_.find(record);
        if (!id || *id >= t_.len() || t_.node(*id).is_removed()) return std::nullopt;
        return id;
    }

    std::optional<FileMeta> ask(const std::string& path) const {
        if (!meta_) return std::nullopt;
        return meta_(path);
    }

    // Creations wait, gathered per folder, and each folder is extended once for all of them:
    // inserting them one by one would copy the folder's whole child range for every one.
    // Any other record, or a creation that speaks of a waiting record, first places them all,
    // so every record still sees the tree its predecessors left.
    struct Pending {
        uint64_t folder = 0;  // record number: an earlier folder's extension moves its id
        std::vector<Change> creations;
    };

    bool waiting(uint64_t record) const { return pending_records_.count(record) != 0; }

    void flush() {
        for (Pending& p : pending_) {
            const auto folder = lookup(p.folder);
            if (!folder) {
                stats_.ignored += p.creations.size();
                continue;
            }
            std::vector<Tree::NewChild> kids;
            kids.reserve(p.creations.size());
            for (const Change& c : p.creations) {
                const bool is_dir = (c.attributes & ATTR_DIRECTORY) != 0;
                FileMeta m;
                if (!is_dir) m = ask(child_path(t_, *folder, c.name)).value_or(FileMeta{});
                kids.push_back({c.name, is_dir, m.size, m.alloc, m.mtime});
            }
            const uint32_t range_before = t_.node(*folder).first_child;
            const uint32_t first = t_.insert_many(*folder, kids);
            if (first == tree::NONE) {
                stats_.ignored += p.creations.size();
                continue;
            }
            for (size_t i = 0; i < p.creations.size(); ++i)
                t_.frns[first + i] = p.creations[i].file;
            if (t_.node(*folder).first_child != range_before) {
                frn_index(t_, map_, *folder);  // the old children moved
            } else {
                for (size_t i = 0; i < p.creations.size(); ++i) {
                    const uint64_t file = p.creations[i].file;
                    if (file != 0) map_.set(file & RECORD_MASK, first + static_cast<uint32_t>(i));
                }
            }
            stats_.created += p.creations.size();
        }
        pending_.clear();
        pending_at_.clear();
        pending_records_.clear();
    }

    void one(const Change& c) {
        const uint64_t f = c.file & RECORD_MASK;
        const uint64_t p = c.parent & RECORD_MASK;
        const bool create_record = (c.reason & reason::FILE_DELETE) == 0;
        if (!pending_.empty() && (!create_record || waiting(f) || waiting(p) || lookup(f))) flush();
        const auto n = lookup(f);
        const auto q = lookup(p);

        if (c.reason & reason::FILE_DELETE) {
            // The root itself cannot be removed; a record saying so changes nothing.
            if (n && *n != 0) {
                t_.remove(*n);
                map_.erase(f);
                ++stats_.deleted;
            } else {
                ++stats_.ignored;
            }
            return;
        }
        if (!q || !t_.node(*q).is_dir()) {
            ++stats_.ignored;
            return;
        }
        if (!n) {
            create(c, p);
            return;
        }
        if (c.reason & reason::RENAME_NEW_NAME) {
            if (!rename(c, *n, *q)) {
                ++stats_.ignored;
                return;
            }
            ++stats_.renamed;
        }
        if (c.reason & reason::DATA_CHANGE) {
            const auto d = lookup(f);
            if (!d || t_.node(*d).is_dir()) return;
            if (auto m = ask(t_.path(*d))) {
                t_.update_file(*d, m->size, m->alloc, m->mtime);
                ++stats_.resized;
            }
        }
    }

    void create(const Change& c, uint64_t folder) {
        if (!usable_name(c.name)) {
            ++stats_.ignored;
            return;
        }
        auto [at, fresh] = pending_at_.try_emplace(folder, pending_.size());
        if (fresh) pending_.push_back({folder, {}});
        pending_[at->second].creations.push_back(c);
        pending_records_.insert(c.file & RECORD_MASK);
    }

    /// Applies a new name; false when the record cannot be placed.
    bool rename(const Change& c, uint32_t n, uint32_t q) {
        if (!usable_name(c.name)) return false;
        if (t_.node(n).parent == q) {
            if (t_.name(n) != c.name) t_.rename(n, c.name);
            return true;
        }
        // Moving the root, or a folder into its own subtree, cannot happen on
        // a sound volume; such a record is not placed.
        if (n == 0 || is_within(t_, q, n)) return false;
        move(c, n, q);
        return true;
    }

    void move(const Change& c, uint32_t n, uint32_t q) {
        const Node old = t_.node(n);
        // The live subtree's own categories, taken before `remove` overwrites them.
        std::unordered_map<uint32_t, uint16_t> live;
        if (old.is_dir()) collect_live(n, live);
        t_.remove(n);
        const uint32_t m = t_.insert(q, c.name, old.is_dir(), old.size, old.alloc, old.mtime);
        if (m == tree::NONE) return;
        t_.frns[m] = c.file;
        if (old.is_dir()) {
            t_.node_mut(m).typ = old.typ;  // the folder's category stays what it was
            graft(n, m, old, live);
        }
        frn_index(t_, map_, q);
    }

    void collect_live(uint32_t root, std::unordered_map<uint32_t, uint16_t>& live) const {
        std::vector<uint32_t> stack{root};
        while (!stack.empty() && live.size() <= t_.len()) {
            const uint32_t id = stack.back();
            stack.pop_back();
            const Node& x = t_.node(id);
            if (x.is_removed() || !live.emplace(id, x.typ).second) continue;
            if (x.first_child == tree::NONE) continue;
            for (uint32_t i = 0; i < x.child_count; ++i) {
                const uint64_t ch = static_cast<uint64_t>(x.first_child) + i;
                if (ch < t_.len()) stack.push_back(static_cast<uint32_t>(ch));
            }
        }
    }

    /// Copies the live subtree that was below `src` under the new folder
    /// `dst`, appending each folder's children as one new range, and adds its
    /// counts to `dst` and its ancestors (`insert` already added the sizes).
    void graft(uint32_t src, uint32_t dst, const Node& old,
               const std::unordered_map<uint32_t, uint16_t>& live) {
        const bool keep_order = t_.order_valid && t_.order.size() == t_.nodes.size();
        std::deque<std::pair<uint32_t, uint32_t>> queue{{src, dst}};
        while (!queue.empty()) {
            const auto [from, to] = queue.front();
            queue.pop_front();
            copy_children(from, to, live, keep_order, queue);
        }
        if (!keep_order) t_.order_valid = false;
        // `insert` counted the folder itself; its contents come back with it.
        for (uint32_t a = dst; a != tree::NONE && a < t_.len(); a = t_.node(a).parent) {
            Node& up = t_.node_mut(a);
            up.files += old.files;
            up.dirs += old.dirs;
        }
        ++t_.generation;
    }

    /// One level of `graft`: the live children of `from` appended as the children of `to`
    /// (their own children follow through `queue`), in the size order when it is kept.
    void copy_children(uint32_t from, uint32_t to,
                       const std::unordered_map<uint32_t, uint16_t>& live, bool keep_order,
                       std::deque<std::pair<uint32_t, uint32_t>>& queue) {
        const Node from_node = t_.node(from);
        std::vector<uint32_t> kids;
        if (from_node.first_child != tree::NONE) {
            for (uint32_t i = 0; i < from_node.child_count; ++i) {
                const uint32_t ch = from_node.first_child + i;
                if (live.count(ch)) kids.push_back(ch);
            }
        }
        if (kids.empty()) return;
        const uint32_t first = t_.len();
        for (uint32_t ch : kids) {
            Node x = t_.node(ch);
            x.typ = live.at(ch);
            x.parent = to;
            x.first_child = tree::NONE;
            x.child_count = 0;
            t_.nodes.push_back(x);
            t_.frns.push_back(t_.frns[ch]);
            if (x.is_dir()) queue.emplace_back(ch, t_.len() - 1);
        }
        Node& folder = t_.node_mut(to);
        folder.first_child = first;
        folder.child_count = static_cast<uint32_t>(kids.size());
        if (keep_order) {
            t_.order.resize(t_.nodes.size());
            for (uint32_t i = first; i < t_.len(); ++i) t_.order[i] = i;
            // The order's rule: larger size first, then the lower id.
            std::sort(t_.order.begin() + first, t_.order.end(), [this](uint32_t a, uint32_t b) {
                const uint64_t sa = t_.node(a).size, sb = t_.node(b).size;
                return sa != sb ? sa > sb : a < b;
            });
        }
        frn_index(t_, map_, to);
    }

    Tree& t_;
    const MetaLookup& meta_;
    FrnMap map_;
    ApplyStats stats_;
    std::vector<Pending> pending_;                     // folders in the order first met
    std::unordered_map<uint64_t, size_t> pending_at_;  // folder record -> its entry
    std::unordered_set<uint64_t> pending_records_;     // record numbers waiting
};

}  // namespace

void parse_usn_records(std::span<const std::byte> b, std::vector<Change>& out,
                       uint64_t* malformed) {
    size_t p = 0;
    while (b.size() - p >= MIN_RECORD_BYTES) {
        const auto rec = b.subspan(p);
        const size_t len = le::get32(rec, 0);
        if (len < MIN_RECORD_BYTES || len > rec.size()) break;
        if (le::get16(rec, 4) == 2) {
            const size_t name_len = le::get16(rec, 56);
            const size_t name_off = le::get16(rec, 58);
            if (name_off > len) {
                if (malformed) ++*malformed;
            } else {
                const size_t end = std::min(name_off + name_len, len);
                std::u16string units((end - name_off) / 2, u'\0');
                for (size_t i = 0; i < units.size(); ++i)
                    units[i] = static_cast<char16_t>(le::get16(rec, name_off + 2 * i));
                Change c;
                c.name = wtf8::utf16_to_utf8_lossy(units);
                c.file = le::get64(rec, 8);
                c.parent = le::get64(rec, 16);
                c.usn = static_cast<int64_t>(le::get64(rec, 24));
                c.timestamp = static_cast<int64_t>(le::get64(rec, 32));
                c.reason = le::get32(rec, 40);
                c.attributes = le::get32(rec, 52);
                out.push_back(std::move(c));
            }
        }
        p += len;
    }
}

std::vector<Change> parse_usn_records(std::span<const std::byte> bytes, uint64_t* malformed) {
    std::vector<Change> out;
    parse_usn_records(bytes, out, malformed);
    return out;
}

json::Value ApplyStats::serialize() const {
    json::Value o = json::Value::object();
    o.set("records", records);
    o.set("created", created);
    o.set("deleted", deleted);
    o.set("renamed", renamed);
    o.set("resized", resized);
    o.set("ignored", ignored);
    return o;
}

FrnMap::FrnMap(size_t nodes)
    // Four record numbers per node and a million more cover the numbers a
    // volume hands out while the array stays a small multiple of the tree.
    : limit_(4 * static_cast<uint64_t>(nodes) + (1u << 20)) {}

void FrnMap::set(uint64_t record, uint32_t id) {
    if (record < dense_.size()) {
        dense_[record] = id;
        return;
    }
    if (record < limit_) {
        const uint64_t grown =
            std::min<uint64_t>(std::max<uint64_t>(record + 1, 2 * dense_.size()), limit_);
        dense_.resize(static_cast<size_t>(grown), tree::NONE);
        dense_[record] = id;
        return;
    }
    sparse_[record] = id;
}

std::optional<uint32_t> FrnMap::find(uint64_t record) const {
    if (record < dense_.size()) {
        if (dense_[record] == tree::NONE) return std::nullopt;
        return dense_[record];
    }
    auto it = sparse_.find(record);
    if (it == sparse_.end()) return std::nullopt;
    return it->second;
}

void FrnMap::erase(uint64_t record) {
    if (record < dense_.size()) {
        dense_[record] = tree::NONE;
    } else {
        sparse_.erase(record);
    }
}

ApplyStats apply(Tree& tree, const std::vector<Change>& changes, const MetaLookup& meta) {
    return Replay(tree, meta).run(changes);
}

void frn_index(const Tree& tree, FrnMap& map, uint32_t folder) {
    if (folder >= tree.len() || tree.frns.size() != tree.nodes.size()) return;
    const Node& f = tree.node(folder);
    if (f.first_child == tree::NONE) return;
    for (uint32_t i = 0; i < f.child_count; ++i) {
        const uint64_t c = static_cast<uint64_t>(f.first_child) + i;
        if (c >= tree.len()) break;
        const uint32_t id = static_cast<uint32_t>(c);
        if (tree.frns[id] == 0 || tree.node(id).is_removed()) continue;
        map.set(tree.frns[id] & RECORD_MASK, id);
    }
}

}  // namespace qmk::usn
