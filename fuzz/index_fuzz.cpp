// Saved index files from untrusted bytes: decoding must fail cleanly or give
// a tree that every reader can walk; a decoded tree must encode and decode
// back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/tree/index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qmk;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)index::parse_header_json(bytes);
    auto loaded = index::decode(bytes);
    if (!loaded) return 0;
    const Tree& t = loaded->tree;
    if (t.empty()) return 0;
    // Readers rely on the checked structure: none of this may read out of
    // bounds or loop.
    uint64_t files = 0;
    t.walk(0, [&](uint32_t) { ++files; });
    const uint32_t step = t.len() / 64 + 1;
    for (uint32_t id = 0; id < t.len(); id += step) {
        (void)t.path(id);
        (void)t.sorted_children(id, SortKey::Size, true);
        (void)t.sorted_children(id, SortKey::Name, false);
    }
    (void)t.find_path(t.path(t.len() - 1));
    auto again = index::encode(t, loaded->header);
    if (!again) std::abort();
    auto back = index::decode(*again);
    if (!back || back->header != loaded->header || back->tree.name_arena != t.name_arena ||
        back->tree.order != t.order || back->tree.frns != t.frns ||
        back->tree.nodes.size() != t.nodes.size() ||
        std::memcmp(back->tree.nodes.data(), t.nodes.data(), t.nodes.size() * sizeof(Node)) != 0)
        std::abort();
    Tree edited = t;
    edited.remove(t.len() - 1);
    return 0;
}
