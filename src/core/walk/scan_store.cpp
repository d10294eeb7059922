#include "core/walk/scan_store.hpp"

#include <algorithm>
#include <new>

namespace qmk::scan {

Status Store::pin(Tree& t) {
    if (t.nodes.size() != 1) return Error::invalid_input("the scan was not prepared");
    t.order = {0};
    // The size order holds one entry per node: its room is the nodes' room.
    if (!t.nodes.pin(MAX_NODES) || !t.order.pin(t.nodes.room()) ||
        !t.name_arena.pin(MAX_NAME_BYTES))
        return Error::other("the walk could not reserve address room for its tree");
    return {};
}

Store::Store(Tree& t)
    : tree_(&t),
      nodes_(t.nodes.data()),
      names_(t.name_arena.data()),
      order_(t.order.data()),
      count_(t.nodes.size()),
      name_len_(t.name_arena.size()),
      max_nodes_(std::min<uint64_t>({MAX_NODES, t.nodes.room(), t.order.room()})),
      max_names_(std::min<uint64_t>(MAX_NAME_BYTES, t.name_arena.room())) {}

bool Store::reserve(std::size_t n, std::size_t bytes, uint32_t& base, uint32_t& name_base) {
    std::lock_guard<std::mutex> lk(m_);
    if (n > max_nodes_ - count_ || bytes > max_names_ - name_len_) return false;
    if (!tree_->nodes.commit(count_ + n) || !tree_->order.commit(count_ + n) ||
        !tree_->name_arena.commit(name_len_ + bytes))
        throw std::bad_alloc();
    base = static_cast<uint32_t>(count_);
    name_base = static_cast<uint32_t>(name_len_);
    count_ += n;
    name_len_ += bytes;
    return true;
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
}

}  // namespace qmk::scan
