#include "core/walk/scan_store.hpp"

#include <algorithm>

namespace qmk::scan {

bool Store::reserve(std::size_t n, std::size_t bytes, uint32_t& base, uint32_t& name_base) {
    std::lock_guard<std::mutex> lk(m_);
    if (n > MAX_NODES - count_ || bytes > MAX_NAME_BYTES - name_len_) return false;
    base = static_cast<uint32_t>(count_);
    name_base = static_cast<uint32_t>(name_len_);
    for (uint64_t c = count_ >> NODE_SHIFT; n && c <= (count_ + n - 1) >> NODE_SHIFT; ++c)
        if (!node_chunks_[c]) node_chunks_[c] = new Node[NODE_CHUNK];
    for (uint64_t c = name_len_ >> NAME_SHIFT; bytes && c <= (name_len_ + bytes - 1) >> NAME_SHIFT;
         ++c)
        if (!name_chunks_[c]) name_chunks_[c] = new char[NAME_CHUNK];
    count_ += n;
    name_len_ += bytes;
    return true;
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
    nodes.reserve(std::max<uint64_t>(count_, 65536));
    for (uint64_t first = 0; first < count_; first += NODE_CHUNK) {
        const uint64_t n = std::min<uint64_t>(NODE_CHUNK, count_ - first);
        Node*& chunk = node_chunks_[first >> NODE_SHIFT];
        nodes.insert(nodes.end(), chunk, chunk + n);
        delete[] chunk;
        chunk = nullptr;
    }
    std::string names;
    names.reserve(name_len_);
    for (uint64_t first = 0; first < name_len_; first += NAME_CHUNK) {
        const uint64_t n = std::min<uint64_t>(NAME_CHUNK, name_len_ - first);
        char*& chunk = name_chunks_[first >> NAME_SHIFT];
        names.append(chunk, n);
        delete[] chunk;
        chunk = nullptr;
    }
    t.nodes = std::move(nodes);
    t.name_arena = std::move(names);
    count_ = 0;
    name_len_ = 0;
}

void Store::release() {
    for (Node*& c : node_chunks_) {
        delete[] c;
        c = nullptr;
    }
    for (char*& c : name_chunks_) {
        delete[] c;
        c = nullptr;
    }
}

}  // namespace qmk::scan
