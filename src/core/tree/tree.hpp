// The tree: one scanned folder or volume in memory.
//
// One 48-byte `Node` per file or folder, addressed by its u32 index; names
// live as WTF-8 in one arena; a folder's children are one consecutive id
// range. Builders (the folder walk, the Master File Table reader, the
// saved-index reader) fill `nodes` and `name_arena`, giving every child an id
// above its parent's, and call `finish` (the folder walk does its work folder
// by folder as each subtree is done, through `sort_by_size` and
// `CategoryBytes`, to the same result); the journal replay edits a finished
// tree in place with `remove`, `rename`, `update_file` and `insert`, which
// never delete or reuse a slot: removed nodes keep their id with the category
// bits 15.
//
// `insert` moves a folder's children to the end of `nodes` so the range can
// grow, and their own children stay where they were: in an edited tree a
// child id may be below its parent's. Code that needs children before
// parents on any tree uses `breadth_first` (reversed), not descending ids.
//
// The root's name is the whole root text; it selects the path style (see
// pathstyle.hpp). `path` and `name` give lossy display text (U+FFFD);
// OS paths come from `pathstyle::native_path`.
//
// The size order `order` lets the common request, largest children first,
// be answered without sorting. `insert` and `update_file` keep it current by
// moving only the entries whose sizes changed, which equals a full `reorder`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/common/bigarray.hpp"
#include "core/tree/pathstyle.hpp"
#include "platform/result.hpp"

namespace qmk::tree {

/// "No node": the parent of the root, the first child of a childless node.
inline constexpr uint32_t NONE = 0xFFFFFFFF;

/// Names are cut to this many bytes in view (all bytes stay in the arena).
inline constexpr uint32_t MAX_NAME_LEN = 1023;
inline constexpr uint16_t NAME_LEN_MASK = 0x03FF;

namespace flag {
inline constexpr uint16_t DIR = 0x0400;
inline constexpr uint16_t REPARSE = 0x0800;
inline constexpr uint16_t UNREADABLE = 0x1000;
inline constexpr uint16_t PENDING = 0x2000;
inline constexpr uint16_t HIDDEN = 0x4000;
inline constexpr uint16_t SYSTEM = 0x8000;
/// Content never listed, or not listed to the end: not an empty folder.
inline constexpr uint16_t NOT_LISTED = UNREADABLE | PENDING;
}  // namespace flag

/// Category bits of `typ` that mark a removed node.
inline constexpr uint16_t REMOVED = 0xF000;
inline constexpr uint16_t TYPE_ID_MASK = 0x0FFF;

/// Categories kept in the high four bits of `typ`.
namespace category {
inline constexpr uint8_t OTHER = 0, VIDEO = 1, IMAGE = 2, AUDIO = 3, DOCUMENT = 4, ARCHIVE = 5,
                         PROGRAM = 6, CODE = 7, TEMP = 8, SYSTEM = 9, REMOVED = 15;
}

/// Name length in bytes as stored in the low 10 bits of `flags`.
inline uint16_t name_len_bits(size_t len) {
    return static_cast<uint16_t>(len > MAX_NAME_LEN ? MAX_NAME_LEN : len);
}

inline uint16_t make_typ(uint8_t category, uint16_t type_id) {
    return static_cast<uint16_t>((static_cast<uint16_t>(category) << 12) |
                                 (type_id & TYPE_ID_MASK));
}

/// One file or folder. The byte layout is also the saved index's node record
/// (little-endian, no padding).
struct Node {
    uint64_t size = 0;   // file: length; folder: sum over its live subtree
    uint64_t alloc = 0;  // allocated bytes, summed likewise
    uint32_t parent = NONE;
    uint32_t first_child = NONE;
    uint32_t child_count = 0;  // removed children included
    uint32_t name_off = 0;     // into `Tree::name_arena`
    uint32_t files = 0;        // folder: files in its subtree
    uint32_t dirs = 0;         // folder: folders in its subtree, itself not counted
    uint32_t mtime = 0;        // Unix seconds; folder: newest in its subtree
    uint16_t flags = 0;        // bits 0-9 name length, bits 10-15 `flag`
    uint16_t typ = 0;          // bits 12-15 category (15 removed), bits 0-11 file-type id

    bool is_dir() const { return (flags & flag::DIR) != 0; }
    bool has(uint16_t f) const { return (flags & f) != 0; }
    bool is_removed() const { return typ > 0xEFFF; }
    uint8_t category() const { return static_cast<uint8_t>(typ >> 12); }
    uint16_t type_id() const { return typ & TYPE_ID_MASK; }
    uint16_t name_len() const { return flags & NAME_LEN_MASK; }
};
static_assert(sizeof(Node) == 48, "Node is a 48-byte record");
static_assert(std::is_trivially_copyable_v<Node> && std::is_standard_layout_v<Node>);
static_assert(offsetof(Node, parent) == 16 && offsetof(Node, name_off) == 28 &&
              offsetof(Node, mtime) == 40 && offsetof(Node, flags) == 44 &&
              offsetof(Node, typ) == 46);

/// Sorts the `count` child ids at `ids` into the size order, reading their sizes in `nodes`:
/// `size` descending, equal sizes by id ascending.
void sort_by_size(const Node* nodes, uint32_t* ids, uint32_t count);

/// File bytes below a folder per category (0 for files of none or an unknown one): what makes
/// a folder's category.
struct CategoryBytes {
    std::array<uint64_t, 10> bytes{};

    void add_file(const Node& file);
    void add(const CategoryBytes& below);
    /// The folder's `typ`: the category holding the most bytes (equal totals to the lower
    /// category), 0 when no file below holds a byte.
    uint16_t folder_typ() const;
};

enum class SortKey : uint8_t { Size = 0, Alloc = 1, Name = 2, Files = 3, Dirs = 4, Modified = 5 };

struct Tree {
    // The three big arrays (core/common/bigarray.hpp) have std::vector's interface; the folder
    // walk pins them in address room and writes them from all its threads where they stay.
    bigarray::Array<Node> nodes;
    bigarray::Array<char> name_arena;        // WTF-8 bytes of every name
    std::vector<std::string> type_exts{""};  // extension text per file-type id
    bigarray::Array<uint32_t> order;         // size order, see `reorder`
    std::vector<uint64_t> frns;              // NTFS file reference per node, or empty
    std::unordered_map<uint32_t, uint8_t> node_bytes;
    std::unordered_set<uint32_t> excluded;  // folders kept out of a walk
    uint64_t generation = 0;
    bool order_valid = false;

    /// A tree holding only its root node: `root` is the whole root text
    /// (WTF-8), `root_flags` the flag bits (`flag::DIR` at least), with room
    /// for `reserve_nodes` nodes. A root longer than 1023 bytes is refused:
    /// cut, it would name another place and so would every path below it.
    static Result<Tree> with_root(std::string_view root, uint16_t root_flags, uint32_t mtime,
                                  size_t reserve_nodes = 0);

    uint32_t len() const { return static_cast<uint32_t>(nodes.size()); }
    bool empty() const { return nodes.empty(); }

    const Node& node(uint32_t id) const { return nodes[id]; }
    Node& node_mut(uint32_t id) { return nodes[id]; }

    /// The style chosen by the root's text (Windows for an empty tree).
    pathstyle::Style style() const;

    /// Raw WTF-8 name bytes (at most 1023).
    std::string_view name_bytes(uint32_t id) const;
    /// Name as UTF-8 text, each ill-formed part read as U+FFFD.
    std::string name(uint32_t id) const;
    /// Display path: the names from the root down, joined with the style's
    /// separator (none added after a text already ending with it).
    std::string path(uint32_t id) const;
    /// The live node with this full path. Windows style: "\" and "/" both
    /// separate and case is ignored. POSIX style: "/" separates; the exact
    /// name is tried first, then the case-insensitive match. Whole
    /// components only: root "C:\Data" never matches "C:\Database\x".
    std::optional<uint32_t> find_path(std::string_view path) const;
    /// Live children of `id` in the key's order (descending: exact reverse).
    std::vector<uint32_t> sorted_children(uint32_t id, SortKey key, bool descending) const;

    /// Hands every live file below `start` (or `start` itself when it is a
    /// file) to `visit(uint32_t id)`; removed subtrees are skipped.
    template <typename Visit>
    void walk(uint32_t start, Visit&& visit) const {
        std::vector<uint32_t> stack{start};
        while (!stack.empty()) {
            const uint32_t id = stack.back();
            stack.pop_back();
            const Node& n = nodes[id];
            if (n.is_removed()) continue;
            if (n.is_dir()) {
                if (n.first_child != NONE) {
                    for (uint32_t i = 0; i < n.child_count; ++i) stack.push_back(n.first_child + i);
                }
            } else {
                visit(id);
            }
        }
    }

    /// The ids from the root down to `id` (`id` last).
    std::vector<uint32_t> chain(uint32_t id) const;
    /// Every node reachable from the root through child ranges (removed ones
    /// included), parents before their children.
    std::vector<uint32_t> breadth_first() const;

    /// Appends a node with `name` (all bytes into the arena, length in view
    /// capped at 1023); sets `name_off` and the length bits of `flags`.
    /// Links (`parent`, `first_child`, `child_count`) are the caller's.
    uint32_t push_node(Node n, std::string_view name);

    /// Computes the size order and folder categories of a freshly built tree.
    void finish();

    // Edits. While `order_valid`, `remove`, `update_file` and `insert` keep
    // `order` equal to what a full `reorder` gives by moving only the entries
    // whose sizes changed (a removal's ancestors included: a size order left
    // stale would list a shrunken folder in its old place).
    /// Rebuilds the size order from scratch; sets `order_valid`.
    void reorder();
    /// The size order `reorder` would build, leaving the tree alone.
    bigarray::Array<uint32_t> size_order() const;
    /// Marks the node and its subtree removed and takes its totals away from
    /// every ancestor (clamped at 0). Answers the node's size, or 0 (changing
    /// nothing) for the root, an id out of range or a removed node.
    uint64_t remove(uint32_t id);
    /// Appends the new name to the arena (length in view capped at 1023);
    /// `typ` is kept even when the extension changes. Ids out of range: no-op.
    void rename(uint32_t id, std::string_view name);
    /// New size, allocation and time of a live file, differences carried up
    /// to the root (clamped at 0). Folders, removed nodes, ids out of range:
    /// no-op.
    void update_file(uint32_t id, uint64_t size, uint64_t alloc, uint32_t mtime);
    /// Adds a node under `parent`, moving the parent's k children to the end
    /// (k removed slots stay behind) so the range can grow; a range that already
    /// ends the node array grows in place, without a move. A file's category
    /// comes from its extension alone, with file-type id 0. Answers the new
    /// id, or `NONE` for a parent out of range.
    uint32_t insert(uint32_t parent, std::string_view name, bool is_dir, uint64_t size,
                    uint64_t alloc, uint32_t mtime);
    /// A node to add with `insert_many`.
    struct NewChild {
        std::string_view name;
        bool is_dir = false;
        uint64_t size = 0;
        uint64_t alloc = 0;
        uint32_t mtime = 0;
    };
    /// `insert` of several nodes under one folder, in the order given, moving the folder's
    /// children only once (k removed slots in all, whatever the count added). Answers the
    /// first new id (the others follow it), or `NONE` for a parent out of range or nothing
    /// to add.
    uint32_t insert_many(uint32_t parent, std::span<const NewChild> added);

    /// The one validator of trees read from outside or about to be written: the root has no
    /// parent and every other node a parent that exists; child ranges lie inside the node
    /// array, do not overlap and hold nodes whose `parent` is their folder; every node in a
    /// range is reachable from the root (no cycles); names lie inside the arena and are
    /// well-formed WTF-8 (one cut at 1023 bytes may end inside a character); file-type ids
    /// exist; `frns` is empty or parallel; `order` is a permutation when marked valid;
    /// excluded ids exist. Totals are not checked. A checked tree can be walked, shown and
    /// edited without reading out of bounds or looping. With `parents_first`, every parent id
    /// must also be below its child's, as in a tree just built and in a saved index (edits
    /// may break that; see `insert`).
    Status check(bool parents_first = false) const;

  private:
    bool size_before(uint32_t a, uint32_t b) const;
    void settle(uint32_t id);
    bool order_current() const { return order_valid && order.size() == nodes.size(); }
};

}  // namespace qmk::tree

namespace qmk {
using tree::Node;
using tree::SortKey;
using tree::Tree;
}  // namespace qmk
