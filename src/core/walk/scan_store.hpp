// The walk's node store: the tree's own arrays (nodes, name bytes, size order), pinned in
// address room so they stay where they are while the walk runs. Workers take an id range and a
// name range under one short lock and write their folder's nodes and names where they stay;
// each folder's range of the size order is written when the folder's subtree is done. Once the
// last job has ended the arrays are declared full to the counts handed out: nothing is copied.
//
// Memory is committed under the lock a step ahead of the counts (an eighth of what is committed,
// at least 2 MiB) and faulted in by the workers that write it, in large pages where the system
// has them.
//
// The rooms are as large as the largest tree where the address space is free, and share what a
// limit on it leaves (see `pin`); `close` gives back what lies past the tree. A tree that outgrows
// a room is not cut short: the arrays leave their rooms for the heap, as a big array does, which
// moves them. Workers therefore reach the arrays only inside a `Section`, and the move waits until
// no section is open; when the memory for the move cannot be had either, `take` says so and the
// walk fails.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/tree/tree.hpp"
#include "platform/result.hpp"
#include "platform/rwlock.hpp"

namespace qmk::scan {

class Store {
  public:
    static constexpr uint64_t MAX_NODES = tree::NONE;          // ids 0 .. 0xFFFFFFFE
    static constexpr uint64_t MAX_NAME_BYTES = 0xFFFFFFFFull;  // offsets are u32

    /// Pins the arrays of `t` for a walk, in rooms of `room_bytes` in all (the largest tree's
    /// rooms when that is more); an error of errno ENOMEM when the system grants no room for
    /// them.
    static Status pin(Tree& t, uint64_t room_bytes = UINT64_MAX);

    /// The store of `t`, pinned, holding its root and nothing else.
    explicit Store(Tree& t);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    enum class Taken {
        Ok,
        TooMany,   // the ids or the name offsets of a tree would run out
        NoMemory,  // the system has not the memory for them
    };

    /// Takes `n` ids and `bytes` name bytes. The nodes, bytes and order entries taken are
    /// unwritten until the caller writes them, inside a section. Call it outside a section: it
    /// may wait for every section to close.
    Taken take(std::size_t n, std::size_t bytes, uint32_t& base, uint32_t& name_base) noexcept;

    /// While alive, the arrays stay where they are: `node`, `nodes`, `order` and the writes may
    /// be used. Sections of several workers run at once.
    class Section {
      public:
        explicit Section(Store& s) : s_(s) { s_.gate_.lock_shared(); }
        ~Section() { s_.gate_.unlock_shared(); }
        Section(const Section&) = delete;
        Section& operator=(const Section&) = delete;

      private:
        Store& s_;
    };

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
    /// `ordered` (every folder wrote its range), else it is left empty. The rooms' address space
    /// past what the arrays hold is given back.
    void close(Tree& t, bool ordered);

  private:
    // Moves the arrays that cannot hold `nodes` values or `names` bytes out of their rooms,
    // with every section closed; false when the memory cannot be had (the walk fails then).
    bool grow(uint64_t nodes, uint64_t names) noexcept;

    std::mutex m_;
    platform::RwLock gate_;
    Tree* tree_;
    Node* nodes_;
    char* names_;
    uint32_t* order_;
    uint64_t count_;
    uint64_t name_len_;
};

}  // namespace qmk::scan
