// The walk's node store: node and name storage that never moves while the walk runs, so
// workers copy their batches in without holding a lock. Fixed-size chunks are reached through
// a table sized for the largest tree; ranges are handed out under one short lock, and at the
// end everything moves into the tree's arrays chunk by chunk, freeing each chunk as it goes
// so the peak stays near one copy.
//
// Chunks are left unwritten when taken (the workers write every node and name byte they are
// given before anything reads it) and ask for large pages, as do the tree's arrays that they
// move into: first touches of tens of megabytes would otherwise cost a page fault per 4 KiB,
// paid under the lock for the chunks.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/tree/tree.hpp"

namespace qmk::scan {

class Store {
  public:
    static constexpr uint32_t NODE_SHIFT = 17;  // 6 MiB of nodes: three whole large pages
    static constexpr uint64_t NODE_CHUNK = uint64_t{1} << NODE_SHIFT;
    static constexpr uint32_t NAME_SHIFT = 21;  // 2 MiB of names: one large page
    static constexpr uint64_t NAME_CHUNK = uint64_t{1} << NAME_SHIFT;
    static constexpr uint64_t MAX_NODES = tree::NONE;          // ids 0 .. 0xFFFFFFFE
    static constexpr uint64_t MAX_NAME_BYTES = 0xFFFFFFFFull;  // offsets are u32

    Store()
        : node_chunks_((MAX_NODES >> NODE_SHIFT) + 1, nullptr),
          name_chunks_((MAX_NAME_BYTES >> NAME_SHIFT) + 1, nullptr) {}
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store() { release(); }

    // Takes `n` ids and `bytes` name bytes; false when the tree is full. The nodes and bytes
    // taken are unwritten until the caller writes them.
    bool reserve(std::size_t n, std::size_t bytes, uint32_t& base, uint32_t& name_base);

    Node& node(uint32_t id) { return node_chunks_[id >> NODE_SHIFT][id & (NODE_CHUNK - 1)]; }

    // Writes `nodes` at ids `base` onwards, each with `name_base` added to its name offset
    // and `parent` as its parent.
    void write_nodes(uint32_t base, const std::vector<Node>& nodes, uint32_t name_base,
                     uint32_t parent);

    void write_names(uint64_t off, std::string_view bytes);

    uint64_t count() const { return count_; }

    // Moves everything into the tree's arrays, chunk by chunk, freeing each
    // chunk as it goes so the peak stays near one copy.
    void move_into(Tree& t);

  private:
    void release();

    std::mutex m_;
    uint64_t count_ = 0;
    uint64_t name_len_ = 0;
    std::vector<Node*> node_chunks_;
    std::vector<char*> name_chunks_;
};

}  // namespace qmk::scan
