#include "core/tree/tree.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <thread>

#include "core/common/wtf8.hpp"
#include "core/tree/filetypes.hpp"
#include "core/tree/text.hpp"
#include "platform/pages.hpp"

namespace qmk::tree {
namespace {

using pathstyle::Style;

bool ends_with_sep(Style s, std::string_view text) {
    return !text.empty() && text.back() == pathstyle::separator(s);
}

// A child's place in the size order: larger first, ties by id.
struct SizeKey {
    uint64_t size;
    uint32_t id;
    bool operator<(const SizeKey& o) const { return size != o.size ? size > o.size : id < o.id; }
};

constexpr uint32_t SMALL_RANGE = 16;

}  // namespace

void sort_by_size(const Node* nodes, uint32_t* ids, uint32_t count) {
    // The small folders that most are sorted by insertion on copies of their sizes, larger ones
    // by the standard sort.
    if (count > SMALL_RANGE) {
        std::sort(ids, ids + count, [nodes](uint32_t a, uint32_t b) {
            return SizeKey{nodes[a].size, a} < SizeKey{nodes[b].size, b};
        });
        return;
    }
    std::array<SizeKey, SMALL_RANGE> keys;
    for (uint32_t k = 0; k < count; ++k) keys[k] = {nodes[ids[k]].size, ids[k]};
    for (uint32_t i = 1; i < count; ++i) {
        const SizeKey key = keys[i];
        uint32_t j = i;
        for (; j > 0 && key < keys[j - 1]; --j) keys[j] = keys[j - 1];
        keys[j] = key;
    }
    for (uint32_t k = 0; k < count; ++k) ids[k] = keys[k].id;
}

void CategoryBytes::add_file(const Node& file) {
    uint8_t c = file.category();
    if (c < 1 || c > 9) c = 0;
    bytes[c] += file.size;
}

void CategoryBytes::add(const CategoryBytes& o) {
    for (size_t c = 0; c < bytes.size(); ++c) bytes[c] += o.bytes[c];
}

uint16_t CategoryBytes::folder_typ() const {
    size_t best = 0;
    for (size_t c = 1; c < bytes.size(); ++c) {
        if (bytes[c] > bytes[best]) best = c;
    }
    return bytes[best] > 0 ? make_typ(static_cast<uint8_t>(best), 0) : 0;
}

namespace {

// True for a tree as a builder makes it: every node but the root lies in its parent's child
// range and above its parent's id, and the ranges hold nothing else, so they never overlap
// and every node is reached from the root.
bool built_in_order(const bigarray::Array<Node>& nodes) {
    const uint64_t n = nodes.size();
    if (n == 0 || nodes[0].parent != NONE) return false;
    uint64_t members = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const Node& x = nodes[i];
        if (x.first_child != NONE) {
            if (uint64_t{x.first_child} + x.child_count > n) return false;
            members += x.child_count;
        }
        if (i == 0) continue;
        if (x.parent >= i) return false;
        const Node& p = nodes[x.parent];
        if (p.first_child == NONE || i < p.first_child || i - p.first_child >= p.child_count)
            return false;
    }
    return members == n - 1;
}

// Trees this large sort their folders on several threads (when their ranges cannot overlap).
constexpr uint32_t PARALLEL_NODES = 1 << 16;
constexpr unsigned MAX_SORT_THREADS = 8;

// The size order of `nodes`; `built` when `built_in_order` holds (then the folders sort on
// several threads).
bigarray::Array<uint32_t> sized_order(const bigarray::Array<Node>& nodes, bool built) {
    const auto n = static_cast<uint32_t>(nodes.size());
    bigarray::Array<uint32_t> out;
    platform::reserve_large(out, n);
    out.resize(n);
    for (uint32_t i = 0; i < n; ++i) out[i] = i;
    // The folders with ids in [from, to) sort their child ranges of `out`.
    auto sort_folders = [&nodes, &out, n](uint32_t from, uint32_t to) {
        for (uint32_t i = from; i < to; ++i) {
            const Node& x = nodes[i];
            if (x.first_child != NONE && x.child_count >= 2 &&
                static_cast<uint64_t>(x.first_child) + x.child_count <= n)
                sort_by_size(nodes.data(), out.data() + x.first_child, x.child_count);
        }
    };
    unsigned parts = 1;
    if (built && n >= PARALLEL_NODES)
        parts = std::clamp(std::thread::hardware_concurrency(), 1u, MAX_SORT_THREADS);
    auto bound = [n, parts](unsigned k) { return static_cast<uint32_t>(uint64_t{n} * k / parts); };
    // Ranges of a built tree are apart, so each part writes its own entries of `out`; a part
    // whose thread the system refuses runs here.
    std::vector<std::thread> helpers;
    try {
        for (unsigned k = 1; k < parts; ++k)
            helpers.emplace_back(sort_folders, bound(k), bound(k + 1));
    } catch (const std::exception&) {
        // refused (std::system_error) or no memory for the thread's state (std::bad_alloc)
    }
    sort_folders(bound(0), bound(1));
    for (auto k = static_cast<unsigned>(helpers.size()) + 1; k < parts; ++k)
        sort_folders(bound(k), bound(k + 1));
    for (std::thread& t : helpers) t.join();
    return out;
}

uint64_t sub_clamped(uint64_t v, uint64_t d) { return v >= d ? v - d : 0; }

uint64_t add_signed_clamped(uint64_t v, uint64_t new_value, uint64_t old_value) {
    // v + (new - old) without overflow, clamped to 0 (and to the u64 range).
    if (new_value >= old_value) {
        const uint64_t d = new_value - old_value;
        return v > UINT64_MAX - d ? UINT64_MAX : v + d;
    }
    return sub_clamped(v, old_value - new_value);
}

}  // namespace

Result<Tree> Tree::with_root(std::string_view root, uint16_t root_flags, uint32_t mtime,
                             size_t reserve_nodes) {
    if (root.size() > MAX_NAME_LEN) {
        return Error::invalid_input("根路徑超過 1023 位元組，無法掃描");
    }
    Tree t;
    t.nodes.reserve(reserve_nodes);
    Node r;
    r.mtime = mtime;
    r.flags = static_cast<uint16_t>(root_flags & ~NAME_LEN_MASK);
    t.push_node(r, root);
    return t;
}

pathstyle::Style Tree::style() const {
    if (nodes.empty()) return Style::Windows;
    return pathstyle::of_root(name_bytes(0));
}

std::string_view Tree::name_bytes(uint32_t id) const {
    const Node& n = nodes[id];
    const size_t off = n.name_off;
    if (off > name_arena.size()) return {};
    return std::string_view(name_arena).substr(off, n.name_len());
}

std::string Tree::name(uint32_t id) const { return wtf8::to_utf8_lossy(name_bytes(id)); }

std::vector<uint32_t> Tree::chain(uint32_t id) const {
    std::vector<uint32_t> ids;
    // At most one step per node: a damaged parent link cannot loop forever.
    for (uint32_t cur = id; cur < nodes.size() && ids.size() <= nodes.size();
         cur = nodes[cur].parent) {
        ids.push_back(cur);
    }
    std::reverse(ids.begin(), ids.end());
    return ids;
}

std::vector<uint32_t> Tree::breadth_first() const {
    std::vector<uint32_t> out;
    if (nodes.empty()) return out;
    platform::reserve_large(out, nodes.size());
    out.push_back(0);
    for (size_t i = 0; i < out.size() && out.size() <= nodes.size(); ++i) {
        const Node& x = nodes[out[i]];
        if (x.first_child == NONE) continue;
        const uint64_t end =
            std::min<uint64_t>(uint64_t{x.first_child} + x.child_count, nodes.size());
        for (uint64_t c = x.first_child; c < end; ++c) out.push_back(static_cast<uint32_t>(c));
    }
    return out;
}

std::string Tree::path(uint32_t id) const {
    const Style s = style();
    std::string out;
    bool first = true;
    for (uint32_t cur : chain(id)) {
        if (first) {
            wtf8::push_utf8_lossy(out, name_bytes(cur));
            first = false;
        } else {
            pathstyle::append(s, out, wtf8::to_utf8_lossy(name_bytes(cur)));
        }
    }
    return out;
}

std::optional<uint32_t> Tree::find_path(std::string_view query) const {
    if (nodes.empty()) return std::nullopt;
    const Style s = style();

    auto live_child = [this](uint32_t parent, auto&& matches) -> std::optional<uint32_t> {
        const Node& p = nodes[parent];
        if (p.first_child == NONE) return std::nullopt;
        for (uint32_t i = 0; i < p.child_count; ++i) {
            const uint32_t c = p.first_child + i;
            if (c >= nodes.size()) break;
            if (nodes[c].is_removed()) continue;
            if (matches(c)) return c;
        }
        return std::nullopt;
    };

    if (s == Style::Windows) {
        auto fold = [](std::string_view t) {
            std::string x = text::to_lower(t);
            std::replace(x.begin(), x.end(), '/', '\\');
            return x;
        };
        const std::string root = fold(name(0));
        const std::string q = fold(query);
        if (q == root) return 0u;
        if (q.size() < root.size() || q.compare(0, root.size(), root) != 0) return std::nullopt;
        std::string_view rest = std::string_view(q).substr(root.size());
        // Whole components only: the root text must end at a separator.
        if (!ends_with_sep(s, root) && rest.front() != '\\') return std::nullopt;
        uint32_t cur = 0;
        for (std::string_view piece : pathstyle::split(s, rest)) {
            auto next = live_child(cur, [&](uint32_t c) { return fold(name(c)) == piece; });
            if (!next) return std::nullopt;
            cur = *next;
        }
        return cur;
    }

    // POSIX: compare component by component, the exact bytes first (the
    // query's bytes through the lossless mapping, or as given when they are
    // already WTF-8), then lower-cased text.
    auto exact = [](std::string_view stored, std::string_view piece) {
        if (stored == piece) return true;
        return !wtf8::is_valid_utf8(piece) && stored == wtf8::from_native(piece);
    };
    auto folded = [](std::string_view stored, std::string_view piece) {
        return text::to_lower(wtf8::to_utf8_lossy(stored)) == text::to_lower(piece);
    };
    if (query.empty() || query.front() != '/') return std::nullopt;
    const std::vector<std::string_view> root_parts = pathstyle::split(s, name_bytes(0));
    const std::vector<std::string_view> parts = pathstyle::split(s, query);
    if (parts.size() < root_parts.size()) return std::nullopt;
    for (size_t i = 0; i < root_parts.size(); ++i) {
        if (!exact(root_parts[i], parts[i]) && !folded(root_parts[i], parts[i])) {
            return std::nullopt;
        }
    }
    uint32_t cur = 0;
    for (size_t i = root_parts.size(); i < parts.size(); ++i) {
        const std::string_view piece = parts[i];
        auto next = live_child(cur, [&](uint32_t c) { return exact(name_bytes(c), piece); });
        if (!next) {
            next = live_child(cur, [&](uint32_t c) { return folded(name_bytes(c), piece); });
        }
        if (!next) return std::nullopt;
        cur = *next;
    }
    return cur;
}

std::vector<uint32_t> Tree::sorted_children(uint32_t id, SortKey key, bool descending) const {
    std::vector<uint32_t> out;
    const Node& p = nodes[id];
    if (p.first_child == NONE || p.child_count == 0) return out;
    const uint32_t first = p.first_child;
    const uint32_t count = p.child_count;

    if (key == SortKey::Size && descending && order_valid && order.size() == nodes.size()) {
        out.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t c = order[first + i];
            if (!nodes[c].is_removed()) out.push_back(c);
        }
        return out;
    }

    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (!nodes[first + i].is_removed()) out.push_back(first + i);
    }
    const auto& ns = nodes;
    switch (key) {
        case SortKey::Size:
            std::sort(out.begin(), out.end(), [&](uint32_t a, uint32_t b) {
                if (ns[a].size != ns[b].size) return ns[a].size < ns[b].size;
                return a > b;
            });
            break;
        case SortKey::Alloc:
            std::sort(out.begin(), out.end(), [&](uint32_t a, uint32_t b) {
                if (ns[a].alloc != ns[b].alloc) return ns[a].alloc < ns[b].alloc;
                return a > b;
            });
            break;
        case SortKey::Name: {
            std::vector<std::pair<std::string, uint32_t>> keyed;
            keyed.reserve(out.size());
            for (uint32_t c : out) keyed.emplace_back(text::to_lower(name(c)), c);
            // std::string compares as unsigned bytes through char_traits<char>.
            std::sort(keyed.begin(), keyed.end());
            for (size_t i = 0; i < keyed.size(); ++i) out[i] = keyed[i].second;
            break;
        }
        case SortKey::Files:
        case SortKey::Dirs: {
            const bool files = key == SortKey::Files;
            // Ties in both keys have no required order; the id keeps it stable.
            std::sort(out.begin(), out.end(), [&](uint32_t a, uint32_t b) {
                const uint32_t ka = files ? ns[a].files : ns[a].dirs;
                const uint32_t kb = files ? ns[b].files : ns[b].dirs;
                if (ka != kb) return ka < kb;
                if (ns[a].size != ns[b].size) return ns[a].size < ns[b].size;
                return a < b;
            });
            break;
        }
        case SortKey::Modified:
            std::sort(out.begin(), out.end(), [&](uint32_t a, uint32_t b) {
                if (ns[a].mtime != ns[b].mtime) return ns[a].mtime < ns[b].mtime;
                return a < b;
            });
            break;
    }
    if (descending) std::reverse(out.begin(), out.end());
    return out;
}

uint32_t Tree::push_node(Node n, std::string_view name) {
    n.name_off = static_cast<uint32_t>(name_arena.size());
    n.flags = static_cast<uint16_t>((n.flags & ~NAME_LEN_MASK) | name_len_bits(name.size()));
    name_arena.append(name);
    nodes.push_back(n);
    return static_cast<uint32_t>(nodes.size() - 1);
}

// ---------------------------------------------------------------- size order

bool Tree::size_before(uint32_t a, uint32_t b) const {
    if (nodes[a].size != nodes[b].size) return nodes[a].size > nodes[b].size;
    return a < b;
}

bigarray::Array<uint32_t> Tree::size_order() const {
    return sized_order(nodes, built_in_order(nodes));
}

void Tree::reorder() {
    order = size_order();
    order_valid = true;
    ++generation;
}

// Moves `id` to its place within its parent's range of `order`; the rest of
// that range must already be in order.
void Tree::settle(uint32_t id) {
    const uint32_t p = nodes[id].parent;
    if (p == NONE) return;
    const Node& parent = nodes[p];
    if (parent.first_child == NONE || parent.child_count < 2) return;
    auto first = order.begin() + parent.first_child;
    auto last = first + parent.child_count;
    auto pos = std::find(first, last, id);
    if (pos == last) return;
    while (pos != first && size_before(id, *(pos - 1))) {
        *pos = *(pos - 1);
        --pos;
    }
    while (pos + 1 != last && size_before(*(pos + 1), id)) {
        *pos = *(pos + 1);
        ++pos;
    }
    *pos = id;
}

void Tree::finish() {
    // As `reorder`, which counts the one step of `generation`.
    const bool built = built_in_order(nodes);
    order = sized_order(nodes, built);
    order_valid = true;
    ++generation;

    // Folder categories: the category with the most file bytes below each
    // folder (ties to the lower category), children visited before parents.
    // A built tree has every child above its parent, so that is descending
    // ids; the reversed breadth-first order gives the same on any tree.
    const uint32_t n = len();
    std::vector<uint32_t> slot;
    platform::reserve_large(slot, n);
    slot.assign(n, NONE);
    uint32_t dir_count = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (nodes[i].is_dir()) slot[i] = dir_count++;
    }
    std::vector<CategoryBytes> counters;
    platform::reserve_large(counters, dir_count);
    counters.assign(dir_count, CategoryBytes{});
    const std::vector<uint32_t> top_down = built ? std::vector<uint32_t>{} : breadth_first();
    const std::size_t steps = built ? n : top_down.size();
    for (std::size_t k = steps; k-- > 0;) {
        const uint32_t i = built ? static_cast<uint32_t>(k) : top_down[k];
        Node& x = nodes[i];
        const uint32_t p = x.parent;
        const bool has_dir_parent = p != NONE && p < n && slot[p] != NONE;
        if (!x.is_dir()) {
            if (has_dir_parent) counters[slot[p]].add_file(x);
            continue;
        }
        const CategoryBytes& mine = counters[slot[i]];
        x.typ = mine.folder_typ();
        if (has_dir_parent) counters[slot[p]].add(mine);
    }
}

// --------------------------------------------------------------------- edits

uint64_t Tree::remove(uint32_t id) {
    if (id == 0 || id >= nodes.size() || nodes[id].is_removed()) return 0;
    const Node& x = nodes[id];
    const uint64_t size = x.size, alloc = x.alloc;
    const uint32_t files = x.is_dir() ? x.files : 1;
    const uint32_t dirs = x.is_dir() ? x.dirs + 1 : 0;

    for (uint32_t a = x.parent; a != NONE && a < nodes.size(); a = nodes[a].parent) {
        Node& up = nodes[a];
        up.size = sub_clamped(up.size, size);
        up.alloc = sub_clamped(up.alloc, alloc);
        up.files = files <= up.files ? up.files - files : 0;
        up.dirs = dirs <= up.dirs ? up.dirs - dirs : 0;
    }
    if (order_current()) {
        for (uint32_t a = x.parent; a != NONE && a < nodes.size(); a = nodes[a].parent) settle(a);
    }

    std::vector<uint32_t> stack{id};
    size_t marked = 0;  // bounded, so a damaged range cannot loop forever
    while (!stack.empty() && marked++ <= nodes.size()) {
        const uint32_t cur = stack.back();
        stack.pop_back();
        Node& y = nodes[cur];
        y.typ |= REMOVED;
        if (y.first_child == NONE) continue;
        for (uint32_t i = 0; i < y.child_count; ++i) {
            const uint64_t c = static_cast<uint64_t>(y.first_child) + i;
            if (c < nodes.size()) stack.push_back(static_cast<uint32_t>(c));
        }
    }
    ++generation;
    return size;
}

void Tree::rename(uint32_t id, std::string_view new_name) {
    if (id >= nodes.size()) return;
    Node& x = nodes[id];
    x.name_off = static_cast<uint32_t>(name_arena.size());
    x.flags = static_cast<uint16_t>((x.flags & ~NAME_LEN_MASK) | name_len_bits(new_name.size()));
    name_arena.append(new_name);
    ++generation;
}

void Tree::update_file(uint32_t id, uint64_t size, uint64_t alloc, uint32_t mtime) {
    if (id >= nodes.size()) return;
    if (nodes[id].is_removed() || nodes[id].is_dir()) return;
    const bool incremental = order_current();
    const uint64_t old_size = nodes[id].size, old_alloc = nodes[id].alloc;
    nodes[id].size = size;
    nodes[id].alloc = alloc;
    nodes[id].mtime = mtime;
    for (uint32_t a = nodes[id].parent; a != NONE && a < nodes.size(); a = nodes[a].parent) {
        Node& up = nodes[a];
        up.size = add_signed_clamped(up.size, size, old_size);
        up.alloc = add_signed_clamped(up.alloc, alloc, old_alloc);
        up.mtime = std::max(up.mtime, mtime);
    }
    if (!incremental) {
        reorder();
        return;
    }
    for (uint32_t a = id; a != NONE && a < nodes.size(); a = nodes[a].parent) settle(a);
    ++generation;
}

uint32_t Tree::insert(uint32_t parent, std::string_view new_name, bool is_dir, uint64_t size,
                      uint64_t alloc, uint32_t mtime) {
    const NewChild one{new_name, is_dir, size, alloc, mtime};
    return insert_many(parent, std::span<const NewChild>(&one, 1));
}

uint32_t Tree::insert_many(uint32_t parent, std::span<const NewChild> added) {
    if (parent >= nodes.size() || added.empty()) return NONE;
    const uint32_t base = len();
    const uint32_t old_first = nodes[parent].first_child;
    const uint32_t k = old_first == NONE ? 0 : nodes[parent].child_count;
    bool incremental = order_current();
    // The moved range's order entries are carried over below; an order read
    // from outside that holds foreign ids there gets a full rebuild instead.
    for (uint32_t j = 0; incremental && j < k; ++j) {
        const uint32_t v = order[old_first + j];
        incremental = v >= old_first && v - old_first < k;
    }

    // Move the old children to the end once so the parent's range can grow by
    // every new child. A range that already ends the array grows where it is, so
    // a folder extended again and again (records of other files between its
    // creations) is moved once, not once per extension. (No exact reserve here:
    // it would defeat the vector's geometric growth and copy the whole array on
    // every insert.)
    const bool in_place = k > 0 && uint64_t{old_first} + k == base;
    if (!in_place) {
        for (uint32_t j = 0; j < k; ++j) {
            const uint32_t old_id = old_first + j;
            nodes.push_back(nodes[old_id]);
            if (!frns.empty()) frns.push_back(frns[old_id]);
            const Node& moved = nodes.back();
            if (moved.first_child != NONE) {
                for (uint32_t g = 0; g < moved.child_count; ++g) {
                    nodes[moved.first_child + g].parent = base + j;
                }
            }
            Node& old_slot = nodes[old_id];
            old_slot.typ |= REMOVED;
            old_slot.first_child = NONE;
            old_slot.child_count = 0;
        }
        nodes[parent].first_child = base;
        nodes[parent].child_count = k;
        if (incremental) {
            // The moved children keep their relative order under new ids (the
            // order's id tie-break is preserved by the shift); their old
            // positions belong to no range any more and read as themselves.
            order.resize(nodes.size());
            for (uint32_t j = 0; j < k; ++j) {
                order[base + j] = order[old_first + j] - old_first + base;
            }
            for (uint32_t j = 0; j < k; ++j) order[old_first + j] = old_first + j;
        }
    }

    const uint32_t first_new = len();
    for (const NewChild& c : added) {
        Node x;
        x.size = c.size;
        x.alloc = c.alloc;
        x.parent = parent;
        x.mtime = c.mtime;
        x.flags = c.is_dir ? flag::DIR : 0;
        x.typ = c.is_dir ? 0 : make_typ(name_category(c.name), 0);
        const uint32_t id = push_node(x, c.name);
        if (!frns.empty()) frns.push_back(0);
        ++nodes[parent].child_count;
        for (uint32_t a = parent; a != NONE && a < nodes.size(); a = nodes[a].parent) {
            Node& up = nodes[a];
            up.size += c.size;
            up.alloc += c.alloc;
            if (c.is_dir) {
                ++up.dirs;
            } else {
                ++up.files;
            }
            up.mtime = std::max(up.mtime, c.mtime);
        }
        if (incremental) {
            order.resize(nodes.size());
            order[id] = id;
            for (uint32_t a = id; a != NONE && a < nodes.size(); a = nodes[a].parent) settle(a);
        }
    }
    if (!incremental) {
        reorder();
        return first_new;
    }
    ++generation;
    return first_new;
}

// ------------------------------------------------------------------- checks

Status Tree::check(bool parents_first) const {
    const uint64_t n = nodes.size();
    if (n > NONE) return Error::invalid_data("more nodes than 32-bit ids can name");
    auto bad = [](uint64_t i, const char* what) {
        return Error::invalid_data(std::string(what) + " (node " + std::to_string(i) + ")");
    };
    if (n > 0 && nodes[0].parent != NONE) return bad(0, "the root has a parent");
    std::vector<uint32_t> owner(n, NONE);
    for (uint64_t i = 0; i < n; ++i) {
        const Node& x = nodes[i];
        if (i != 0 && x.parent >= n) return bad(i, "a parent id does not exist");
        if (parents_first && i != 0 && x.parent >= i)
            return bad(i, "a parent id is not below its child's");
        const uint64_t len = x.name_len();
        if (x.name_off > name_arena.size() || len > name_arena.size() - x.name_off)
            return bad(i, "a name lies outside the name arena");
        if (!wtf8::is_valid_wtf8(std::string_view(name_arena).substr(x.name_off, len),
                                 len == MAX_NAME_LEN))
            return bad(i, "a name is not well-formed WTF-8");
        if (x.type_id() != 0 && x.type_id() >= type_exts.size())  // 0 is "none"
            return bad(i, "a file-type id does not exist");
        if (x.first_child == NONE || x.child_count == 0) continue;
        if (x.first_child >= n || x.child_count > n - x.first_child)
            return bad(i, "a child range runs past the last node");
        for (uint64_t c = x.first_child; c < x.first_child + uint64_t{x.child_count}; ++c) {
            if (nodes[c].parent != i) return bad(i, "a child does not name its folder as parent");
            if (owner[c] != NONE) return bad(i, "child ranges overlap");
            owner[c] = static_cast<uint32_t>(i);
        }
    }
    // Every parent chain ends at the root: the edits walk up chains without a bound. With
    // every child naming its folder, this also keeps child ranges from forming a cycle.
    std::vector<uint8_t> state(n, 0);  // 0 not seen, 1 on the chain being followed, 2 ends well
    if (n > 0) state[0] = 2;
    std::vector<uint32_t> chain;
    for (uint64_t i = 1; i < n; ++i) {
        chain.clear();
        uint32_t cur = static_cast<uint32_t>(i);
        while (state[cur] == 0) {
            state[cur] = 1;
            chain.push_back(cur);
            cur = nodes[cur].parent;
        }
        if (state[cur] == 1) return bad(i, "a parent id leads round in a circle");
        for (uint32_t c : chain) state[c] = 2;
    }
    if (!frns.empty() && frns.size() != n)
        return Error::invalid_data("the file references are neither empty nor one per node");
    if (order_valid) {
        if (order.size() != n)
            return Error::invalid_data("the size order does not hold one entry per node");
        std::vector<bool> seen(n, false);
        for (uint32_t v : order) {
            if (v >= n || seen[v])
                return Error::invalid_data("the size order is not a permutation of the nodes");
            seen[v] = true;
        }
    }
    for (uint32_t id : excluded)
        if (id >= n) return Error::invalid_data("an excluded folder id does not exist");
    return {};
}

}  // namespace qmk::tree
