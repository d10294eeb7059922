#include "core/walk/scan_store.hpp"

#include <algorithm>
#include <cerrno>
#include <new>

namespace qmk::scan {

namespace {

// The rooms' share of names: bytes of names per node (a third of what a node and its entry of
// the size order take), more than the names of most trees need.
constexpr uint64_t NAME_BYTES_PER_NODE = 17;

// Makes `a` hold `need` values: committed in its room, or moved out of the room to the heap
// (the first `used` values come along). False when the memory cannot be had; `a` is as it was.
template <typename T>
bool make_fit(bigarray::Array<T>& a, uint64_t used, uint64_t need) noexcept {
    if (a.commit(need)) return true;
    if (a.room() != 0 && need <= a.room()) return false;  // the room has it, the system not
    const std::size_t size = a.size();
    a.set_size(used);
    bool moved = false;
    // Twice the values where the memory allows, as a growing array takes; else an eighth more.
    for (uint64_t n : {std::max(need, uint64_t{a.capacity()} * 2), need + need / 8}) {
        try {
            a.reserve(n);
            moved = true;
            break;
        } catch (const std::bad_alloc&) {
        }
    }
    a.set_size(size);
    return moved;
}

}  // namespace

Status Store::pin(Tree& t, uint64_t room_bytes) {
    if (t.nodes.size() != 1) return Error::invalid_input("the scan was not prepared");
    t.order = {0};
    const uint64_t per_node = sizeof(Node) + sizeof(uint32_t) + NAME_BYTES_PER_NODE;
    const uint64_t nodes = std::min(MAX_NODES, room_bytes / per_node);
    const uint64_t names = std::min(
        MAX_NAME_BYTES,
        std::max(room_bytes / per_node * NAME_BYTES_PER_NODE, uint64_t{t.name_arena.size()}));
    // The size order holds one entry per node: its room is the nodes' room.
    if (!t.nodes.pin(nodes) || !t.order.pin(t.nodes.room()) || !t.name_arena.pin(names))
        return Error::other("the walk could not reserve address room for its tree")
            .with_errno(ENOMEM);
    return {};
}

Store::Store(Tree& t)
    : tree_(&t),
      nodes_(t.nodes.data()),
      names_(t.name_arena.data()),
      order_(t.order.data()),
      count_(t.nodes.size()),
      name_len_(t.name_arena.size()) {}

Store::Taken Store::take(std::size_t n, std::size_t bytes, uint32_t& base,
                         uint32_t& name_base) noexcept {
    std::lock_guard<std::mutex> lk(m_);
    if (n > MAX_NODES - count_ || bytes > MAX_NAME_BYTES - name_len_) return Taken::TooMany;
    const uint64_t nodes = count_ + n;
    const uint64_t names = name_len_ + bytes;
    if (!tree_->nodes.commit(nodes) || !tree_->order.commit(nodes) ||
        !tree_->name_arena.commit(names)) {
        if (!grow(nodes, names)) return Taken::NoMemory;
    }
    base = static_cast<uint32_t>(count_);
    name_base = static_cast<uint32_t>(name_len_);
    count_ = nodes;
    name_len_ = names;
    return Taken::Ok;
}

bool Store::grow(uint64_t nodes, uint64_t names) noexcept {
    std::unique_lock<platform::RwLock> every_section_closed(gate_);
    const bool fit = make_fit(tree_->nodes, count_, nodes) &&
                     make_fit(tree_->order, count_, nodes) &&
                     make_fit(tree_->name_arena, name_len_, names);
    nodes_ = tree_->nodes.data();
    order_ = tree_->order.data();
    names_ = tree_->name_arena.data();
    return fit;
}

void Store::write_nodes(uint32_t base, const std::vector<Node>& nodes, uint32_t name_base,
                        uint32_t parent) {
    Node* out = nodes_ + base;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        Node x = nodes[i];
        x.name_off += name_base;
        x.parent = parent;
        // A link or mount point counted as a folder is never entered: it is done as it is
        // written, empty and of no category (even below generated output).
        if ((x.flags & (tree::flag::DIR | tree::flag::REPARSE)) ==
            (tree::flag::DIR | tree::flag::REPARSE))
            x.typ = 0;
        out[i] = x;
    }
}

void Store::write_names(uint64_t off, std::string_view bytes) {
    std::copy(bytes.begin(), bytes.end(), names_ + off);
}

void Store::close(Tree& t, bool ordered) {
    t.nodes.set_size(count_);
    t.name_arena.set_size(name_len_);
    t.order.set_size(ordered ? count_ : 0);
    // What the rooms hold beyond the tree goes back to the process: the steps after the walk
    // (exports, searches) may need that address space where a limit is set on it.
    t.nodes.fit_room();
    t.name_arena.fit_room();
    t.order.fit_room();
}

}  // namespace qmk::scan
