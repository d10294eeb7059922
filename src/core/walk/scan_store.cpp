#include "core/walk/scan_store.hpp"

#include <algorithm>
#include <new>

#include "platform/pages.hpp"

namespace qmk::scan {

namespace {

constexpr std::align_val_t CHUNK_ALIGN{platform::LARGE_PAGE_BYTES};

// A chunk of `bytes`, unwritten, aligned to a large page and asking for large pages. Nodes
// and bytes are implicit-lifetime types, so the storage holds them as soon as it is taken.
void* new_chunk(std::size_t bytes) {
    void* p = ::operator new(bytes, CHUNK_ALIGN);
    platform::prefer_large_pages(p, bytes);
    return p;
}

void delete_chunk(void* p) { ::operator delete(p, CHUNK_ALIGN); }

}  // namespace

bool Store::reserve(std::size_t n, std::size_t bytes, uint32_t& base, uint32_t& name_base) {
    std::lock_guard<std::mutex> lk(m_);
    if (n > MAX_NODES - count_ || bytes > MAX_NAME_BYTES - name_len_) return false;
    base = static_cast<uint32_t>(count_);
    name_base = static_cast<uint32_t>(name_len_);
    for (uint64_t c = count_ >> NODE_SHIFT; n && c <= (count_ + n - 1) >> NODE_SHIFT; ++c)
        if (!node_chunks_[c])
            node_chunks_[c] = static_cast<Node*>(new_chunk(NODE_CHUNK * sizeof(Node)));
    for (uint64_t c = name_len_ >> NAME_SHIFT; bytes && c <= (name_len_ + bytes - 1) >> NAME_SHIFT;
         ++c)
        if (!name_chunks_[c]) name_chunks_[c] = static_cast<char*>(new_chunk(NAME_CHUNK));
    count_ += n;
    name_len_ += bytes;
    return true;
}

void Store::write_nodes(uint32_t base, const std::vector<Node>& nodes, uint32_t name_base,
                        uint32_t parent) {
    std::size_t done = 0;
    while (done < nodes.size()) {
        const uint64_t id = uint64_t{base} + done;
        const uint64_t in = id & (NODE_CHUNK - 1);
        const std::size_t n = std::min<std::size_t>(nodes.size() - done, NODE_CHUNK - in);
        Node* out = node_chunks_[id >> NODE_SHIFT] + in;
        for (std::size_t i = 0; i < n; ++i) {
            Node x = nodes[done + i];
            x.name_off += name_base;
            x.parent = parent;
            out[i] = x;
        }
        done += n;
    }
}

void Store::write_names(uint64_t off, std::string_view bytes) {
    while (!bytes.empty()) {
        const uint64_t in = off & (NAME_CHUNK - 1);
        const std::size_t n = std::min<std::size_t>(bytes.size(), NAME_CHUNK - in);
        std::copy_n(bytes.data(), n, name_chunks_[off >> NAME_SHIFT] + in);
        bytes.remove_prefix(n);
        off += n;
    }
}

void Store::move_into(Tree& t) {
    std::vector<Node> nodes;
    platform::reserve_large(nodes, std::max<uint64_t>(count_, 65536));
    for (uint64_t first = 0; first < count_; first += NODE_CHUNK) {
        const uint64_t n = std::min<uint64_t>(NODE_CHUNK, count_ - first);
        Node*& chunk = node_chunks_[first >> NODE_SHIFT];
        nodes.insert(nodes.end(), chunk, chunk + n);
        delete_chunk(chunk);
        chunk = nullptr;
    }
    std::string names;
    platform::reserve_large(names, name_len_);
    for (uint64_t first = 0; first < name_len_; first += NAME_CHUNK) {
        const uint64_t n = std::min<uint64_t>(NAME_CHUNK, name_len_ - first);
        char*& chunk = name_chunks_[first >> NAME_SHIFT];
        names.append(chunk, n);
        delete_chunk(chunk);
        chunk = nullptr;
    }
    t.nodes = std::move(nodes);
    t.name_arena = std::move(names);
    count_ = 0;
    name_len_ = 0;
}

void Store::release() {
    for (Node*& c : node_chunks_) {
        if (c) delete_chunk(c);
        c = nullptr;
    }
    for (char*& c : name_chunks_) {
        if (c) delete_chunk(c);
        c = nullptr;
    }
}

}  // namespace qmk::scan
