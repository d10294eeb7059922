// The walk's node store: the tree's own arrays (nodes, name bytes, size order), pinned in
// address room for the largest tree so they never move while the walk runs. Workers take an
// id range and a name range under one short lock and write their folder's nodes and names
// where they stay, without a lock; each folder's range of the size order is written when the
// folder's subtree is done. Once the last job has ended the arrays are declared full to the
// counts handed out: nothing is copied.
//
// Memory is committed under the lock a step ahead of the counts (an eighth of what is committed,
// at least 2 MiB) and faulted in by the workers that write it, in large pages where the system
// has them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/tree/tree.hpp"
#include "platform/result.hpp"

namespace qmk::scan {

class Store {
  public:
    static constexpr uint64_t MAX_NODES = tree::NONE;          // ids 0 .. 0xFFFFFFFE
    static constexpr uint64_t MAX_NAME_BYTES = 0xFFFFFFFFull;  // offsets are u32

    /// Pins the arrays of `t` for a walk; an error when the system grants no room for them.
    static Status pin(Tree& t);

    /// The store of `t`, pinned, holding its root and nothing else.
    explicit Store(Tree& t);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Takes `n` ids and `bytes` name bytes; false when the tree is full. The nodes, bytes and
    // order entries taken are unwritten until the caller writes them. Throws std::bad_alloc when
    // the system has no memory to commit.
    bool reserve(std::size_t n, std::size_t bytes, uint32_t& base, uint32_t& name_base);

    Node& node(uint32_t id) { return nodes_[id]; }
    Node* nodes() { return nodes_; }
    uint32_t* order() { return order_; }

    // Writes `nodes` at ids `base` onwards, each with `name_base` added to its name offset
    // and `parent` as its parent.
    void write_nodes(uint32_t base, const std::vector<Node>& nodes, uint32_t name_base,
                     uint32_t parent);

    void write_names(uint64_t off, std::string_view bytes);

    uint64_t count() const { return count_; }

    /// Declares the tree's arrays written up to the counts handed out; the size order too when
    /// `ordered` (every folder wrote its range), else it is left empty.
    void close(Tree& t, bool ordered);

  private:
    std::mutex m_;
    Tree* tree_;
    Node* nodes_;
    char* names_;
    uint32_t* order_;
    uint64_t count_;
    uint64_t name_len_;
    uint64_t max_nodes_;
    uint64_t max_names_;
};

}  // namespace qmk::scan
